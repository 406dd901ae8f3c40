#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::uyap {

inline constexpr std::string_view kLegacyLogTarget = "app_lib::uyap::legacy";

// The per-user registry, as far as the clean-up needs it. Paths are below HKEY_CURRENT_USER.
class RegistryPort {
 public:
  virtual ~RegistryPort() = default;
  // Opens the key for reading and reads its default value as text; none when the key does not
  // open or the value is missing or not text.
  virtual std::optional<std::string> default_value(std::string_view key_path) = 0;
  // Deletes the key with its whole subtree; the system error's text on failure.
  virtual std::expected<void, std::string> delete_tree(std::string_view key_path) = 0;
};

// A registry without keys: what this platform has.
class EmptyRegistry final : public RegistryPort {
 public:
  std::optional<std::string> default_value(std::string_view) override { return std::nullopt; }
  std::expected<void, std::string> delete_tree(std::string_view) override { return {}; }
};

using LegacyEnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Removes what the older browser bridge left: its browser registrations and manifests (only
// those that point to it), its two folders when empty, and its state files in the application's
// local data folder (when known). Nothing without LOCALAPPDATA. Never fails; removals and failed
// removals are logged.
void uyap_legacy_cleanup(RegistryPort& registry, const LegacyEnvLookup& env,
                         const std::optional<std::filesystem::path>& app_local_data_dir,
                         std::string_view host_name);
// With the platform's registry, the process environment and the deployment's host name.
void uyap_legacy_cleanup(const std::optional<std::filesystem::path>& app_local_data_dir);

// Removes one file: true when removed; a missing file is false silently, another failure a
// Warn line.
bool uyap_legacy_remove_file(const std::filesystem::path& path);

}  // namespace tessary::uyap
