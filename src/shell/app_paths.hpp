#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::shell {

// The application's folders, computed and never created.
struct AppPaths {
  std::filesystem::path app_data_dir;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path app_local_data_dir;  // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path app_log_dir;         // app_local_data_dir/logs
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// An XDG variable that is unset, empty or not absolute falls back to $HOME/.local/share or
// $HOME/.cache. Fails without a usable folder or for an identifier that is not one path segment.
std::expected<AppPaths, std::string> app_paths(std::string_view identifier, const EnvLookup& env);

// The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace tessary::shell
