#include "platform/linux/x11_errors.hpp"

// Last: the X11 headers define short macros (None, Status, True).
#include <X11/Xlib.h>

namespace tessary::platform {
namespace {

// The library calls the handler on the thread that reads the error, the one that made (and
// synchronised) the request.
thread_local bool t_refused = false;

int note_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) t_refused = true;
  return 0;
}

}  // namespace

void x11_errors_install() { XSetErrorHandler(note_error); }

bool x11_take_refused() {
  const bool refused = t_refused;
  t_refused = false;
  return refused;
}

}  // namespace tessary::platform
