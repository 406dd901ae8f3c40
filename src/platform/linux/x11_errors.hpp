#pragma once

namespace tessary::platform {

// Installs the program's X11 error handler, which never ends the process (the library's default
// does, for instance when a requestor window is gone before its answer) and notes a refused
// request for the thread that made it.
void x11_errors_install();
// True when a request of this thread was refused (BadAccess) since the last call.
bool x11_take_refused();

}  // namespace tessary::platform
