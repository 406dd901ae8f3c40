#pragma once

#include <string_view>

#include "config/embedded_assets.hpp"
#include "shell/context.hpp"

namespace tessary::config {

inline constexpr std::string_view kProductName = "Tessary";
inline constexpr std::string_view kMainBinaryName = "Tessary";
inline constexpr std::string_view kVersion = "0.1.674";
inline constexpr std::string_view kAppIdentifier = "app.tessary.client";
// The development build's identifier keeps its data apart from the release build's.
inline constexpr std::string_view kDevAppIdentifier = "app.tessary.client.dev";

inline constexpr std::string_view kPackageName = "Tessary";
inline constexpr std::string_view kPackageDescription = "Tessary desktop client";
inline constexpr std::string_view kPackageShortName = "tessary-desktop";
inline constexpr std::string_view kPackageAuthors = "Tessary <support@tessary.app>";

// The application context: identity, the main window, the page policy, the front end served from
// `assets` (whose tables must outlive the context), the permission tables and plugin settings.
shell::Context generate_app_context(const EmbeddedAssets& assets);

}  // namespace tessary::config
