/*
 * Hands out the packed view site files as text that stays in memory until the process ends. Each
 * accessor unpacks its file on the first call into a function-local static, which C++ initializes
 * once even under concurrent calls, and returns a view of it.
 */
#include <string>
#include <string_view>

#include "artifact/artifact_scheme.hpp"
#include "config/asset_provider.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"

namespace tessary::artifact {

// Packed from the view site folder at build time.
const config::EmbeddedAssets& view_site_assets();

namespace {

// A path the provider does not serve gives an empty string, not an error.
std::string unpack(std::string_view path) {
  static const config::EmbeddedAssetProvider provider(view_site_assets(), "");
  auto asset = provider.serve(path);
  return asset ? std::move(asset->bytes) : std::string();
}

}  // namespace

std::string_view view_shell_document() {
  static const std::string document = [] {
    const std::string text = unpack("/index.html");
    constexpr std::string_view kSource = "./shell.js";
    std::string out;
    std::size_t at = 0;
    // Puts the version behind each script address, so a new version is fetched under a new
    // address. `at` marks the first character not yet copied; the tail follows after the loop.
    for (std::size_t found = text.find(kSource); found != std::string::npos;
         found = text.find(kSource, at)) {
      out.append(text, at, found - at);
      out += kSource;
      out += "?v=";
      out += config::kVersion;
      at = found + kSource.size();
    }
    out.append(text, at, std::string::npos);
    return out;
  }();
  return document;
}

std::string_view view_runtime_script() {
  static const std::string script = unpack("/shell.js");
  return script;
}

std::string_view charting_library_script() {
  static const std::string script = unpack("/echarts.js");
  return script;
}

}  // namespace tessary::artifact
