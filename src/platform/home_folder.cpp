/*
 * Looks the real user up in the user database, enlarging the buffer until the record fits, and
 * answers none when the lookup fails.
 */
#include "platform/home_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessary::platform {

std::optional<std::filesystem::path> home_folder() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    // ERANGE means the record did not fit; doubling stops at 1048576 bytes, where ERANGE counts as
    // failure.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace tessary::platform
