/*
 * Works out the application's folders from an identifier and an environment lookup, without
 * touching the disk. Each base folder comes from its XDG variable or, failing that, from HOME; the
 * first base that finds neither ends the computation with its error.
 */
#include "shell/app_paths.hpp"

#include <cstdlib>

#include <fmt/core.h>

namespace tessary::shell {
namespace {

std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::expected<std::filesystem::path, std::string> base_dir(const EnvLookup& env,
                                                           std::string_view xdg_name,
                                                           std::string_view home_suffix) {
  if (auto xdg = absolute_env(env, xdg_name)) return *xdg;
  // `home_suffix` has to stay relative, because operator/ drops the left side when the right side
  // is absolute.
  if (auto home = absolute_env(env, "HOME")) return *home / home_suffix;
  return std::unexpected(fmt::format("neither {} nor HOME names an absolute folder", xdg_name));
}

}  // namespace

std::expected<AppPaths, std::string> app_paths(std::string_view identifier, const EnvLookup& env) {
  // A leading slash would make operator/ discard the base folder, and ".." would climb out of it.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos) {
    return std::unexpected(fmt::format("the identifier \"{}\" is not a folder name", identifier));
  }
  auto data = base_dir(env, "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = base_dir(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  AppPaths paths;
  paths.app_data_dir = *data / identifier;
  paths.app_local_data_dir = *cache / identifier;
  paths.app_log_dir = paths.app_local_data_dir / "logs";
  return paths;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tessary::shell
