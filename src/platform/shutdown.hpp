#pragma once

namespace tessary::platform {

// Whether the system is shutting down: systemd's manager reports its state "stopping". False
// when the system bus cannot be reached.
bool is_shutting_down();

}  // namespace tessary::platform
