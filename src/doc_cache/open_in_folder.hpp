#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace tessary::doc_cache {

// The folder of the open-in copies, in the application's cache folder.
inline constexpr std::string_view kOpenInFolder = "open-in";
// The name prefix of the open-in copies made from cached documents.
inline constexpr std::string_view kDocCopyPrefix = "doccache-";

// `app_local_data_dir / "open-in"`, or the resolver's reason.
std::expected<std::filesystem::path, std::string> open_in_dir_path(const shell::App& app);

// Removes every entry of `open_in_folder` whose name begins "doccache-", with its contents.
// Every failure is ignored. Blocking.
void open_in_remove_doc_copies(const std::filesystem::path& open_in_folder);

}  // namespace tessary::doc_cache
