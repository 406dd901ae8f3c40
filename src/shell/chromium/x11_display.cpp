/*
 * Answers questions about an X11 display: its monitors with work areas and scale, the pointer
 * position, and the one client window of a process. Each query is a lambda handed to on_display,
 * which takes the process-wide lock, swaps the error handler, opens a connection and puts the old
 * handler back. The lambda works on that Display alone and returns plain values, so nothing it
 * yields depends on the connection. The rectangle functions are pure arithmetic and need neither
 * lock nor server.
 */
#include "shell/chromium/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace tessary::shell::chromium {
namespace {

// Xlib keeps process-wide state (the error handler among it): one query at a time.
std::mutex& x11_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Xlib's own handler ends the process on any protocol error.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// Owns one Display for a scope. Copying is deleted because two owners would close the same
// connection twice.
class Connection {
 public:
  explicit Connection(const std::string& name)
      : display_(::XOpenDisplay(name.empty() ? nullptr : name.c_str())) {}
  ~Connection() {
    // A failed open leaves null, which XCloseDisplay must not be given.
    if (display_ != nullptr) ::XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

std::string no_server(const std::string& name) {
  // XOpenDisplay falls back to DISPLAY when given null, so the message names that value for an
  // empty name. getenv yields null for an unset variable, hence the null test before the
  // dereference.
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  return "no X server answers on display " +
         std::string(shown != nullptr && *shown != '\0' ? shown : "(unset)");
}

// Runs `query` on a connection of its own to `name` (closed again after), one query at a time
// and with Xlib's errors ignored meanwhile; its answer, or that no X server answers.
template <typename Query>
std::invoke_result_t<Query, Display*> on_display(const std::string& name, Query query) {
  // Declared before the connection and so destroyed after it: the connection is closed while the
  // mutex is still held.
  std::lock_guard lock(x11_mutex());
  auto previous = ::XSetErrorHandler(ignore_error);
  Connection connection(name);
  if (connection.get() == nullptr) {
    ::XSetErrorHandler(previous);
    return std::unexpected(no_server(name));
  }
  auto answer = query(connection.get());
  ::XSetErrorHandler(previous);
  return answer;
}

// The CARDINAL values of `atom` on the root window.
std::vector<long> root_cardinals(Display* display, const char* atom_name) {
  std::vector<long> values;
  // True asks for an existing atom only. None then means that no client has ever used the name, so
  // the property cannot be set.
  Atom atom = ::XInternAtom(display, atom_name, True);
  if (atom == None) return values;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 1024 values are read: at four per desktop, the work
  // areas of 256 desktops. An absent property also reports Success, but with format 0, which the
  // last test turns away.
  if (::XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items as longs.
    const long* items = reinterpret_cast<const long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) ::XFree(data);
  return values;
}

// The CARDINAL `atom` of `window`, none when unset.
std::optional<long> window_cardinal(Display* display, Window window, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  // A property of another type comes back with no items, so the count must be checked before the
  // first value is read.
  if (::XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    value = *reinterpret_cast<const long*>(data);
  }
  if (data != nullptr) ::XFree(data);
  return value;
}

// Collects the windows below `window` (depth first, a window manager's frames included) whose
// _NET_WM_PID is `pid` and whose instance name holds `class_part`.
void find_clients(Display* display, Window window, Atom pid_atom, long pid,
                  std::string_view class_part, int depth, std::vector<Window>& found) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window can vanish between being listed and being asked. That ends this branch only, and the
  // search goes on with its siblings.
  if (::XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  // The root is searched at depth 0 and recursion stops at depth 3, so windows up to four levels
  // below the root are examined. The search also continues beneath a match, so a matching child is
  // collected as well.
  for (unsigned int i = 0; i < count; ++i) {
    const Window child = children[i];
    XClassHint hint{nullptr, nullptr};
    // An unset PID is an empty optional, which equals no number. Testing it first saves the class
    // request for other processes' windows.
    if (window_cardinal(display, child, pid_atom) == pid &&
        ::XGetClassHint(display, child, &hint) != 0) {
      if (hint.res_name != nullptr &&
          std::string_view(hint.res_name).find(class_part) != std::string_view::npos) {
        found.push_back(child);
      }
    }
    // XGetClassHint allocates both strings and the caller frees them. They start as null because
    // the call is skipped when the PID differs.
    if (hint.res_name != nullptr) ::XFree(hint.res_name);
    if (hint.res_class != nullptr) ::XFree(hint.res_class);
    // Clients sit on the root window or in a window manager's frame: a few levels suffice.
    if (depth < 3) find_clients(display, child, pid_atom, pid, class_part, depth + 1, found);
  }
  if (children != nullptr) ::XFree(children);
}

// Looks for the first usable Xft.dpi line in the server's resource text: a value of 144 gives 144
// / 96 = 1.5. A line without a positive number is passed over, and 1 is the answer when none is
// left.
double xft_scale(Display* display) {
  const char* resources = ::XResourceManagerString(display);
  if (resources == nullptr) return 1;
  std::string_view text(resources);
  constexpr std::string_view kName = "Xft.dpi:";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kName)) {
      // strtod needs a terminating zero, which a view into the larger text does not have at the
      // line's end.
      std::string value(line.substr(kName.size()));
      char* rest = nullptr;
      double dpi = std::strtod(value.c_str(), &rest);
      if (rest != value.c_str() && dpi > 0) return dpi / 96.0;
    }
    // For a last line without a newline this is one past the size, which ends the loop.
    at = end + 1;
  }
  return 1;
}

}  // namespace

// Edges are computed in 64 bits so that position plus width cannot overflow. For {0, 0, 1920,
// 1080} and {1800, 0, 400, 300} the left edge is 1800 and the right min(1920, 2200) = 1920, giving
// {1800, 0, 120, 300}.
PhysicalRect intersect(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t left = std::max(a.x, b.x);
  const std::int64_t top = std::max(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

std::optional<std::size_t> monitor_holding(const std::vector<Monitor>& monitors,
                                           const PhysicalRect& rect) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    PhysicalRect shared = intersect(monitors[i].rect, rect);
    std::int64_t area = std::int64_t{shared.width} * shared.height;
    // Strictly greater: a tie keeps the earlier monitor, and a monitor that shares no area is
    // never chosen.
    if (area > best_area) {
      best_area = area;
      best = i;
    }
  }
  return best;
}

std::expected<X11Screen, std::string> x11_screen(const std::string& display_name) {
  return on_display(display_name, [](Display* display) -> std::expected<X11Screen, std::string> {
    X11Screen screen;
    screen.scale = xft_scale(display);
    const Window root = DefaultRootWindow(display);
    int event_base = 0;
    int error_base = 0;
    if (::XRRQueryExtension(display, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* list = ::XRRGetMonitors(display, root, True, &count);
      for (int i = 0; list != nullptr && i < count; ++i) {
        const XRRMonitorInfo& info = list[i];
        if (info.width <= 0 || info.height <= 0) continue;
        PhysicalRect rect{info.x, info.y, info.width, info.height};
        // The index is taken before the push, so it names the entry about to be added, and skipped
        // monitors do not shift it.
        if (info.primary) screen.primary = screen.monitors.size();
        screen.monitors.push_back({.rect = rect, .work = rect, .scale = screen.scale});
      }
      if (list != nullptr) ::XRRFreeMonitors(list);
    }
    // Reached without RandR and also when its list had no monitor of positive size. `primary`
    // stays unset here.
    if (screen.monitors.empty()) {
      const int number = DefaultScreen(display);
      PhysicalRect rect{0, 0, DisplayWidth(display, number), DisplayHeight(display, number)};
      screen.monitors.push_back({.rect = rect, .work = rect, .scale = screen.scale});
    }
    // The window manager's work area of the current desktop, cut to each monitor.
    std::vector<long> areas = root_cardinals(display, "_NET_WORKAREA");
    std::vector<long> current = root_cardinals(display, "_NET_CURRENT_DESKTOP");
    std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
    // Each desktop has four values: x, y, width, height. Desktop 2 starts at index 8 and needs 12
    // values; with fewer, the monitors keep their whole rectangle as work area.
    if (areas.size() >= 4 * (desktop + 1)) {
      const long* area = areas.data() + 4 * desktop;
      PhysicalRect work{static_cast<std::int32_t>(area[0]), static_cast<std::int32_t>(area[1]),
                        static_cast<std::int32_t>(area[2]), static_cast<std::int32_t>(area[3])};
      for (Monitor& monitor : screen.monitors) {
        PhysicalRect part = intersect(monitor.rect, work);
        // A monitor that the work area does not touch keeps its full rectangle rather than an
        // empty one.
        if (part.width > 0 && part.height > 0) monitor.work = part;
      }
    }
    return screen;
  });
}

std::expected<std::optional<std::uint64_t>, std::string> x11_client_window(
    long pid, std::string_view class_part, const std::string& display_name) {
  using Found = std::optional<std::uint64_t>;
  // Every string contains the empty string, so an empty part would match any named window of the
  // process.
  if (class_part.empty()) return Found();
  return on_display(display_name, [&](Display* display) -> std::expected<Found, std::string> {
    std::vector<Window> found;
    const Atom pid_atom = ::XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom != None) {
      find_clients(display, DefaultRootWindow(display), pid_atom, pid, class_part, 0, found);
    }
    // Several matches are ambiguous, so none is returned instead of a guess.
    return found.size() == 1 ? Found(found.front()) : Found();
  });
}

std::expected<ScreenPoint, std::string> x11_pointer(const std::string& display_name) {
  return on_display(display_name, [](Display* display) -> std::expected<ScreenPoint, std::string> {
    Window root_return = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    Bool on_screen = ::XQueryPointer(display, DefaultRootWindow(display), &root_return, &child,
                                     &root_x, &root_y, &window_x, &window_y, &mask);
    if (!on_screen) return std::unexpected(std::string("the pointer is on another screen"));
    return ScreenPoint{static_cast<double>(root_x), static_cast<double>(root_y)};
  });
}

}  // namespace tessary::shell::chromium
