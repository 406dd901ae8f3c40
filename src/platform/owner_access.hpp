#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace tessary::platform {

// Makes a file readable and writable by its owner only. Best effort: every failure is ignored
// and the file keeps the access it had.
class OwnerAccess {
 public:
  virtual ~OwnerAccess() = default;
  virtual void restrict_to_owner(const std::filesystem::path& path) const = 0;
};

// chmod 0600.
class LinuxOwnerAccess final : public OwnerAccess {
 public:
  void restrict_to_owner(const std::filesystem::path& path) const override;
};

// The process's own port.
const OwnerAccess& process_owner_access();

// Records the paths it is asked about and changes nothing.
class RecordingOwnerAccess final : public OwnerAccess {
 public:
  void restrict_to_owner(const std::filesystem::path& path) const override;
  std::vector<std::filesystem::path> calls() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::filesystem::path> calls_;
};

}  // namespace tessary::platform
