#pragma once

#include <optional>

namespace tessary::platform {

// True when this process runs in a remote desktop session: logind's view of the process's
// session; false when the process belongs to no session (containers, services). Read at each
// call, so a session that changes is seen.
bool is_remote_session();

// Tests decide the answer: a value overrides the system's until it is reset with none.
void is_remote_session_override(std::optional<bool> answer);

}  // namespace tessary::platform
