/*
 * Clears registry keys, manifest files, two folders and state files, in that order, for a host
 * name and the same name with .dev. Keys and manifests go only when their content ties them to the
 * host: a key's default value must be the manifest's path, and a manifest's name must be the host
 * of its file name. State files go by name alone. A failed step is logged or ignored, and the run
 * goes on. The short overload passes an EmptyRegistry, so there only the file part has an effect.
 */
#include "uyap/legacy.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "base/file_read_all.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "config/deployment.hpp"
#include "shell/app_paths.hpp"

namespace tessary::uyap {
namespace {

constexpr std::array<std::string_view, 4> kBrowserParents = {
    "Software\\Google\\Chrome\\NativeMessagingHosts",
    "Software\\Microsoft\\Edge\\NativeMessagingHosts",
    "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts",
    "Software\\Chromium\\NativeMessagingHosts",
};
constexpr std::array<std::string_view, 3> kStateFiles = {"uyap.sock", "uyap-ipc.token",
                                                         "uyap-sync-binding.json"};

std::string file_name_text(const std::filesystem::path& path) {
  // A path that ends in a separator has no file name, hence the question mark. The folders in
  // front are left out of the log lines.
  const std::string name = path.filename().string();
  return name.empty() ? "?" : text::utf8_lossy(name);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = file_read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A manifest names its host in "name".
bool manifest_names(const std::filesystem::path& path, std::string_view host) {
  auto bytes = read_text(path);
  // Unreadable, malformed or nameless manifests give false, so the caller leaves them in place.
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return false;
  auto name = value->find("name");
  return name != value->end() && name->is_string() && *name == host;
}

void registry_clean(RegistryPort& registry, std::string_view host,
                    const std::string& manifest_text) {
  for (std::string_view parent : kBrowserParents) {
    const std::string key = std::string(parent) + "\\" + std::string(host);
    auto value = registry.default_value(key);
    // Paths on Windows ignore letter case, so a value that differs from the manifest path only in
    // ASCII case still matches.
    if (!value || !text::ascii_iequal(*value, manifest_text)) continue;
    if (auto deleted = registry.delete_tree(key); deleted) {
      log::info(kLegacyLogTarget, "uyap: removed the old bridge key HKCU\\{}", key);
    } else {
      log::warn(kLegacyLogTarget, "uyap: could not remove HKCU\\{}: {}", key, deleted.error());
    }
  }
}

// Removes an empty folder; every failure is ignored.
void remove_if_empty(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored) &&
      std::filesystem::is_empty(folder, ignored)) {
    // remove() does not recurse, so a file that appears after the check makes it fail and the
    // folder stays.
    std::filesystem::remove(folder, ignored);
  }
}

}  // namespace

bool uyap_legacy_remove_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::remove(path, error)) {
    log::info(kLegacyLogTarget, "uyap: removed the old bridge file {}", file_name_text(path));
    return true;
  }
  // remove() reports a missing file as false without an error, so false with another error set is
  // a real failure.
  if (!error || error == std::errc::no_such_file_or_directory) return false;
  log::warn(kLegacyLogTarget, "uyap: could not remove {}: {}", file_name_text(path),
            error.message());
  return false;
}

void uyap_legacy_cleanup(RegistryPort& registry, const LegacyEnvLookup& env,
                         const std::optional<std::filesystem::path>& app_local_data_dir,
                         std::string_view host_name) {
  const std::optional<std::string> local_app_data = env("LOCALAPPDATA");
  if (!local_app_data) return;
  const std::filesystem::path tessary = std::filesystem::path(*local_app_data) / "Tessary";
  const std::filesystem::path manifest_dir = tessary / "native-messaging-hosts";
  const std::string dev_host = std::string(host_name) + ".dev";
  // Holds views, so dev_host must stay alive as long as this array.
  const std::array<std::string_view, 2> hosts = {host_name, dev_host};

  for (std::string_view host : hosts) {
    const std::filesystem::path manifest = manifest_dir / (std::string(host) + ".json");
    registry_clean(registry, host, text::utf8_lossy(manifest.string()));
  }
  for (std::string_view host : hosts) {
    const std::filesystem::path manifest = manifest_dir / (std::string(host) + ".json");
    if (manifest_names(manifest, host)) uyap_legacy_remove_file(manifest);
  }
  remove_if_empty(tessary / "native-hosts");
  // Comes after the manifests, since the folder can be empty only once they are gone.
  remove_if_empty(manifest_dir);
  if (!app_local_data_dir) return;
  for (std::string_view name : kStateFiles) uyap_legacy_remove_file(*app_local_data_dir / name);
}

void uyap_legacy_cleanup(const std::optional<std::filesystem::path>& app_local_data_dir) {
  EmptyRegistry registry;
  uyap_legacy_cleanup(registry, shell::process_env, app_local_data_dir,
                      config::kLegacyBridgeHostName);
}

}  // namespace tessary::uyap
