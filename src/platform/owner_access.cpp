/*
 * Restricts files to their owner through chmod, or merely records the requested paths in call
 * order.
 */
#include "platform/owner_access.hpp"

#include <sys/stat.h>

namespace tessary::platform {

void LinuxOwnerAccess::restrict_to_owner(const std::filesystem::path& path) const {
  (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

const OwnerAccess& process_owner_access() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers until the
  // process ends.
  static const LinuxOwnerAccess access;
  return access;
}

void RecordingOwnerAccess::restrict_to_owner(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(path);
}

std::vector<std::filesystem::path> RecordingOwnerAccess::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tessary::platform
