#pragma once

#include <filesystem>
#include <optional>

namespace tessary::platform {

// The user's home folder as the system's user database records it (getpwuid_r of the real
// user id), not $HOME: OpenSSH expands "~" from the same record, so files named "~/..." in an
// SSH configuration land here. None when the user has no record or the record has no home.
std::optional<std::filesystem::path> home_folder();

}  // namespace tessary::platform
