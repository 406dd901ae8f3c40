/*
 * Turns shortcuts into key grabs on the root window and reports their presses and releases.
 * register_shortcut() and unregister_shortcut() change the grabs through grab() and keep
 * registered_ in step. The thread in run() compares incoming key events with that list and calls
 * the handler. The Display, the list and the handler are shared under mutex_, but the handler
 * itself runs without it.
 */
#include "platform/linux/x11_shortcuts.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/x11_errors.hpp"

// Last: the X11 headers define short macros (None, Status, True).
#include <X11/Xlib.h>

namespace tessary::platform {
namespace {

// Translates the portable bits into X masks: Control with Shift gives ControlMask | ShiftMask, 4 |
// 1 = 5. Super is taken to be Mod4 and Alt to be Mod1.
unsigned int x11_modifiers(std::uint32_t modifiers) {
  unsigned int out = 0;
  if (modifiers & Shortcut::kShift) out |= ShiftMask;
  if (modifiers & Shortcut::kControl) out |= ControlMask;
  if (modifiers & Shortcut::kAlt) out |= Mod1Mask;
  if (modifiers & Shortcut::kSuper) out |= Mod4Mask;
  return out;
}

// Caps Lock (LockMask) and Num Lock (Mod2Mask on almost every keyboard map).
constexpr unsigned int kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct X11Shortcuts::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

std::expected<std::shared_ptr<X11Shortcuts>, std::string> X11Shortcuts::connect(
    std::optional<std::string> display) {
  x11_errors_install();
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display ? display->c_str() : nullptr);
  if (x->display == nullptr) return std::unexpected(std::string("cannot open the X display"));
  XSelectInput(x->display, DefaultRootWindow(x->display), KeyPressMask | KeyReleaseMask);
  return std::make_shared<X11Shortcuts>(std::move(x));
}

X11Shortcuts::X11Shortcuts(std::unique_ptr<Connection> connection)
    : x_(std::move(connection)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  // Last step of the construction, because run() needs the connection, the mutex and wake_ ready.
  thread_ = std::thread([this] { run(); });
}

// Sets the flag, wakes the thread from its endless poll() and joins it. Grabs still held are not
// released one by one: the server drops them when the connection closes.
X11Shortcuts::~X11Shortcuts() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

// Takes or releases one shortcut in all its lock-key variants. The caller holds mutex_, as both
// the connection and the error check depend on nobody else sending requests meanwhile.
std::expected<void, std::string> X11Shortcuts::grab(const Shortcut& shortcut, bool take) {
  Display* d = x_->display;
  const KeySym sym = XStringToKeysym(shortcut.key.c_str());
  // Code 0 stands for both failures: a name X does not know, and a key missing from the current
  // keyboard map.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return std::unexpected("no key " + shortcut.key + " on this keyboard");
  const Window root = DefaultRootWindow(d);
  const unsigned int modifiers = x11_modifiers(shortcut.modifiers);
  // A refusal left over from earlier work on this thread is discarded first, or it would be blamed
  // on this shortcut.
  x11_errors_install();
  (void)x11_take_refused();
  // A grab matches the modifier state exactly, so each lock-key combination needs its own. Control
  // alone (4) is grabbed as 4, 6, 20 and 22.
  for (const unsigned int ignored : kIgnored) {
    if (take) {
      XGrabKey(d, code, modifiers | ignored, root, True, GrabModeAsync, GrabModeAsync);
    } else {
      XUngrabKey(d, code, modifiers | ignored, root);
    }
  }
  // Grab errors arrive asynchronously. XSync waits until the server has handled the requests and
  // the error handler has run, so the flag below is complete.
  XSync(d, False);
  if (x11_take_refused() && take) {
    // One refused variant fails the whole shortcut, so those that succeeded are given back.
    for (const unsigned int ignored : kIgnored) XUngrabKey(d, code, modifiers | ignored, root);
    XSync(d, False);
    return std::unexpected("another program holds the key " + shortcut.key);
  }
  return {};
}

std::expected<void, std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut) {
  const std::lock_guard lock(mutex_);
  // A second entry for the same shortcut would make run() report each press twice.
  if (std::ranges::find(registered_, shortcut) != registered_.end()) {
    return std::unexpected(std::string("the shortcut is already registered"));
  }
  if (auto grabbed = grab(shortcut, true); !grabbed) return grabbed;
  registered_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> X11Shortcuts::unregister_shortcut(const Shortcut& shortcut) {
  const std::lock_guard lock(mutex_);
  // The entry goes first, so run() stops reporting it even if grab() then fails.
  if (std::erase(registered_, shortcut) == 0) {
    return std::unexpected(std::string("the shortcut is not registered"));
  }
  return grab(shortcut, false);
}

void X11Shortcuts::set_handler(Handler handler) {
  // run() works on a copy of the handler, so a call to the previous one may still be under way
  // after this returns.
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void X11Shortcuts::run() {
  pthread_setname_np(pthread_self(), "x11-shortcuts");
  Display* d = x_->display;
  for (;;) {
    std::vector<std::pair<Shortcut, ShortcutState>> events;
    Handler handler;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Index 0 is the key's symbol without Shift. On a US keyboard Shift+2 is thus still looked
        // up as 2, and Shift is compared through the state instead.
        const KeySym sym = XLookupKeysym(&event.xkey, 0);
        // Control+Shift with Num Lock on arrives as 21 (1 + 4 + 16) and becomes 5, the value
        // x11_modifiers() gives for the shortcut.
        const unsigned int state = event.xkey.state & ~(LockMask | Mod2Mask);
        for (const Shortcut& shortcut : registered_) {
          if (XStringToKeysym(shortcut.key.c_str()) == sym &&
              (state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) ==
                  x11_modifiers(shortcut.modifiers)) {
            events.emplace_back(shortcut, event.type == KeyPress ? ShortcutState::kPressed
                                                                 : ShortcutState::kReleased);
          }
        }
      }
      handler = handler_;
    }
    // Called without the mutex, so the handler may register or unregister shortcuts. It must not
    // drop the last reference to this object, whose destructor joins this very thread.
    if (handler) {
      for (const auto& [shortcut, state] : events) handler(shortcut, state);
    }
    // Looks at the queue again before sleeping: a grab made during the handler calls may have read
    // further events off the socket, and poll() would not notice those.
    if (!events.empty()) continue;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

}  // namespace tessary::platform
