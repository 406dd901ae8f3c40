/*
 * Holds one text for the CLIPBOARD selection and serves it to other X clients. connect() opens the
 * display and passes it to an object whose constructor starts a thread. Callers then go through
 * open(), empty(), set_unicode_text(), set_format_u32() for the marks, and close(), which claims
 * the selection or gives it up. The thread in run() answers requests from the same text and drops
 * it when another client takes over. Callers and thread share the Display, the text and the flags
 * under mutex_, which run() releases while it sleeps in poll().
 */
#include "platform/linux/x11_clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "platform/linux/x11_errors.hpp"

// Last: the X11 headers define short macros (None, Status, True).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::clipboard";
constexpr std::uint32_t kFirstFormat = 0xC000;  // where registered formats begin
// The vault's marks: a 0 under either keeps the text out of history and cloud copies.
constexpr std::string_view kHistoryFormat = "CanIncludeInClipboardHistory";
constexpr std::string_view kCloudFormat = "CanUploadToCloudClipboard";
constexpr std::string_view kSecretHint = "secret";

}  // namespace

// Owns the display and the window. The destructor copes with a half-built object, since connect()
// returns early with a null display when the open fails.
struct X11Clipboard::Connection {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0;
  Atom targets = 0;
  Atom utf8 = 0;
  Atom text_plain = 0;
  Atom password_hint = 0;
  ~Connection() {
    if (display != nullptr) {
      if (window != 0) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }
};

std::expected<std::shared_ptr<X11Clipboard>, std::string> X11Clipboard::connect(
    std::optional<std::string> display) {
  x11_errors_install();
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(display ? display->c_str() : nullptr);
  if (x->display == nullptr) return std::unexpected(std::string("cannot open the X display"));
  // A selection needs a window as its owner, and the server sends SelectionRequest and
  // SelectionClear there. This one is never mapped, so nothing appears on the screen.
  x->window = XCreateSimpleWindow(x->display, DefaultRootWindow(x->display), 0, 0, 1, 1, 0, 0, 0);
  x->clipboard = XInternAtom(x->display, "CLIPBOARD", False);
  x->targets = XInternAtom(x->display, "TARGETS", False);
  x->utf8 = XInternAtom(x->display, "UTF8_STRING", False);
  x->text_plain = XInternAtom(x->display, "text/plain;charset=utf-8", False);
  x->password_hint = XInternAtom(x->display, "x-kde-passwordManagerHint", False);
  XFlush(x->display);
  return std::make_shared<X11Clipboard>(std::move(x));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Connection> connection)
    : x_(std::move(connection)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  // Started in the body, after the initialisers: run() uses x_, wake_ and mutex_ at once.
  thread_ = std::thread([this] { run(); });
}

X11Clipboard::~X11Clipboard() {
  {
    // The thread tests stopping_ under this same lock before it touches text_, so it cannot serve
    // the wiped units.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    if (text_) wipe_units(*text_);
  }
  // The thread may be asleep in poll() without a timeout; the write makes wake_ readable and ends
  // that sleep. Without it join() could wait forever.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

ClipboardStatus X11Clipboard::open() {
  // The lock lasts only for this call. What spans the whole opening is opened_, which refuses a
  // second open() until close().
  const std::lock_guard lock(mutex_);
  if (opened_) return std::unexpected(ClipboardFailure{"the clipboard is open"});
  opened_ = true;
  changed_ = false;
  return {};
}

void X11Clipboard::close() {
  const std::lock_guard lock(mutex_);
  if (!opened_) return;
  opened_ = false;
  // An opening that changed nothing leaves the selection as it is, whoever owns it.
  if (changed_) offer_locked();
}

// Takes the selection for what we hold now, or gives it up when we hold nothing.
void X11Clipboard::offer_locked() {
  Display* d = x_->display;
  if (text_) {
    XSetSelectionOwner(d, x_->clipboard, x_->window, CurrentTime);
    // XSetSelectionOwner reports no refusal, so the owner is read back. If it is not our window
    // the text is wiped, as nobody could ask us for it.
    if (XGetSelectionOwner(d, x_->clipboard) != x_->window) {
      log::warn(kTarget, "the X server did not give us the clipboard");
      wipe_units(*text_);
      text_.reset();
    }
  } else if (XGetSelectionOwner(d, x_->clipboard) == x_->window) {
    XSetSelectionOwner(d, x_->clipboard, None, CurrentTime);
  }
  XFlush(d);
}

ClipboardStatus X11Clipboard::empty() {
  const std::lock_guard lock(mutex_);
  if (!opened_) return std::unexpected(ClipboardFailure{"the clipboard is not open"});
  if (text_) wipe_units(*text_);
  text_.reset();
  // Of the calls made during an opening only this one clears the mark; set_unicode_text() leaves
  // it alone. A new text that must not inherit the old mark therefore needs empty() first.
  secret_ = false;
  changed_ = true;
  return {};
}

ClipboardStatus X11Clipboard::set_unicode_text(std::span<const char16_t> units_with_zero) {
  const std::lock_guard lock(mutex_);
  if (!opened_) return std::unexpected(ClipboardFailure{"the clipboard is not open"});
  if (text_) wipe_units(*text_);
  text_.emplace(units_with_zero.begin(), units_with_zero.end());
  changed_ = true;
  return {};
}

std::optional<std::uint32_t> X11Clipboard::register_format(std::string_view name) {
  const std::lock_guard lock(mutex_);
  // A known name gets its old id again. The first name becomes 0xC000 and the second 0xC001; names
  // are never removed, so an id keeps its meaning for the life of the object.
  const auto it = std::ranges::find(formats_, name);
  if (it != formats_.end()) {
    return kFirstFormat + static_cast<std::uint32_t>(it - formats_.begin());
  }
  formats_.emplace_back(name);
  return kFirstFormat + static_cast<std::uint32_t>(formats_.size() - 1);
}

ClipboardStatus X11Clipboard::set_format_u32(std::uint32_t format, std::uint32_t value) {
  const std::lock_guard lock(mutex_);
  if (!opened_) return std::unexpected(ClipboardFailure{"the clipboard is not open"});
  // With two names registered, 0xC001 passes and 0xC002 is refused.
  if (format < kFirstFormat || format - kFirstFormat >= formats_.size()) {
    return std::unexpected(ClipboardFailure{"unknown format"});
  }
  const std::string& name = formats_[format - kFirstFormat];
  // The value itself is not stored. A zero under either mark sets secret_, and a later nonzero
  // value does not take it back.
  if ((name == kHistoryFormat || name == kCloudFormat) && value == 0) secret_ = true;
  changed_ = true;
  return {};
}

bool X11Clipboard::has_unicode_text() {
  const std::lock_guard lock(mutex_);
  // The server is asked as well because a SelectionClear may still be waiting for the thread, with
  // text_ not yet dropped.
  return text_.has_value() && XGetSelectionOwner(x_->display, x_->clipboard) == x_->window;
}

ClipboardStatus X11Clipboard::read_unicode_text(SecretU16& out) {
  const std::lock_guard lock(mutex_);
  if (!text_ || XGetSelectionOwner(x_->display, x_->clipboard) != x_->window) {
    return std::unexpected(ClipboardFailure{"no text of ours"});
  }
  out.assign(text_->begin(), text_->end());
  return {};
}

void X11Clipboard::run() {
  pthread_setname_np(pthread_self(), "x11-clipboard");
  Display* d = x_->display;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      // A requestor may be gone before its answer; the error must not end the program.
      x11_errors_install();
      // Drains everything queued, since poll() below sees only the socket and not events that Xlib
      // has already read into its own queue.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == x_->clipboard) {
          // Another program took the clipboard: our copy is gone.
          if (text_) wipe_units(*text_);
          text_.reset();
          secret_ = false;
          continue;
        }
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None tells the requestor that the conversion was refused. Only a branch that has stored
        // the data replaces it.
        reply.property = None;
        // Old clients may send no property; by the ICCCM convention the target's name then serves
        // as the property.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.selection == x_->clipboard && text_) {
          if (request.target == x_->targets) {
            // Format 32 means an array of C longs to Xlib, even where a long has 64 bits. Atom is
            // such a type, so the vector goes over as it is and the length counts atoms, not
            // bytes.
            std::vector<Atom> offered = {x_->targets, x_->utf8, x_->text_plain, XA_STRING};
            if (secret_) offered.push_back(x_->password_hint);
            XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered.data()),
                            static_cast<int>(offered.size()));
            reply.property = property;
          } else if (request.target == x_->utf8 || request.target == x_->text_plain ||
                     request.target == XA_STRING) {
            SecretString utf8;
            units_to_utf8(*text_, utf8);
            // Larger texts would need the incremental transfer; no copy of ours comes near.
            if (static_cast<long>(utf8.size()) < XMaxRequestSize(d) * 2) {
              XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(utf8.data()),
                              static_cast<int>(utf8.size()));
              reply.property = property;
            }
          } else if (request.target == x_->password_hint && secret_) {
            XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(kSecretHint.data()),
                            static_cast<int>(kSecretHint.size()));
            reply.property = property;
          }
        }
        // Sent for refused requests too, or the requestor would wait until it gave up. The event
        // mask 0 directs the event to the client that created the requestor window.
        XSendEvent(d, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      }
      // Pushes the answers out before the sleep; they could otherwise stay in Xlib's buffer.
      XFlush(d);
    }
    // Waits without the mutex, so that callers can work on the clipboard meanwhile.
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
    // Reading resets the counter; left unread, it would make every later poll() return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

}  // namespace tessary::platform
