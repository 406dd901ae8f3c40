/*
 * Runs one sd-bus connection on a thread of its own and lets other threads use it by queuing
 * tasks. connect() finishes the greeting on the caller's thread, and the constructor then gives
 * the connection to the loop in Core::run(), which alternates between processing bus traffic,
 * running queued tasks and sleeping in poll(). Calls, signal matches, served objects and emitted
 * signals all become such tasks; blocking variants wait on a shared Waiter that the task or the
 * reply finishes. Heap state passed to sd-bus callbacks belongs to its slot and is freed by the
 * slot's destroy callback. Closing refuses new tasks, runs those already accepted, releases the
 * slots and then closes the connection.
 */
#include "platform/linux/desktop_bus.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "base/unique_fd.hpp"

namespace tessary::platform::bus {
namespace {

constexpr std::string_view kTarget = "tessary::desktop_bus";
// How long the connection's greeting may take.
constexpr std::chrono::milliseconds kHelloLimit{5000};
// A waiter gives its task this long beyond the task's own time limit.
constexpr std::chrono::milliseconds kWaitMargin{1000};

// Uses CLOCK_MONOTONIC because sd_bus_get_timeout() reports absolute times on that clock, so run()
// can subtract one from the other.
std::uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Raises the limit to at least 1 ms, since sd-bus reads a timeout of 0 as its own default: 0 ms
// gives 1000, 5000 ms gives 5'000'000.
std::uint64_t usec(std::chrono::milliseconds limit) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 1)) * 1000;
}

// sd-bus takes null as "not given", which in a signal match means that any value fits. The pointer
// borrows from `text`, which must outlive its use.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string text_of(const char* text) { return text != nullptr ? text : ""; }

// An error reply is turned into a BusError before the body is read, so its arguments are never
// taken for results. A body that cannot be read also becomes an error, not a partial list.
Reply reply_of(sd_bus_message* message) {
  if (sd_bus_message_is_method_error(message, nullptr) > 0) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    return std::unexpected(BusError{text_of(error ? error->name : nullptr),
                                    text_of(error ? error->message : nullptr)});
  }
  std::vector<Value> values;
  if (const int r = read_all(message, values); r < 0) {
    return std::unexpected(BusError{"org.freedesktop.DBus.Error.InvalidArgs",
                                    "unreadable reply: " + os_error_text_numbered(-r)});
  }
  return values;
}

// A pending call's answer: handed over exactly once, by the reply or by the slot's end.
struct PendingCall {
  DesktopBus::Done done;
  bool answered = false;
  void answer(Reply reply) {
    // A normal reply reaches this twice, first from pending_reply() and then from pending_end()
    // when the slot goes. The flag makes the second a no-op, so the "bus went away" error is heard
    // only if no answer came before.
    if (answered) return;
    answered = true;
    if (done) done(std::move(reply));
  }
};

int pending_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  static_cast<PendingCall*>(userdata)->answer(reply_of(message));
  return 1;
}

void pending_end(void* userdata) {
  auto* pending = static_cast<PendingCall*>(userdata);
  pending->answer(std::unexpected(BusError{std::string(kDisconnected), "the bus went away"}));
  delete pending;  // owned by its slot
}

struct SignalSlot {
  DesktopBus::SignalHandler handler;
  std::function<void()> installed;  // once the daemon took the match (or failed to)
};

int signal_arrived(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* slot = static_cast<SignalSlot*>(userdata);
  Signal signal{text_of(sd_bus_message_get_sender(message)),
                text_of(sd_bus_message_get_path(message)),
                text_of(sd_bus_message_get_interface(message)),
                text_of(sd_bus_message_get_member(message)),
                {}};
  // A signal whose arguments cannot be read is dropped whole. Returning 0 here and below lets
  // sd-bus offer the message to other matches as well.
  if (read_all(message, signal.args) < 0) return 0;
  if (slot->handler) slot->handler(signal);
  return 0;
}

int signal_installed(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* slot = static_cast<SignalSlot*>(userdata);
  if (sd_bus_message_is_method_error(message, nullptr) > 0) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    log::warn(kTarget, "the bus refused a signal match: {}",
              text_of(error ? error->message : nullptr));
  }
  // A refused match is only logged and still counts as finished, so on_signal() stops waiting and
  // returns its Subscription. The exchange empties the callback before it runs, so
  // signal_slot_end() cannot run it again.
  if (auto installed = std::exchange(slot->installed, {})) installed();
  return 0;
}

// If the slot ends before the daemon answered, a thread waiting in on_signal() is woken here
// instead of sitting out its limit.
void signal_slot_end(void* userdata) {
  auto* slot = static_cast<SignalSlot*>(userdata);
  if (auto installed = std::exchange(slot->installed, {})) installed();
  delete slot;
}

// Answers one incoming call while object_called() is on the stack. It borrows the message without
// taking a reference, so a handler must not keep the responder after it returns.
class MessageResponder final : public Responder {
 public:
  explicit MessageResponder(sd_bus_message* call) : call_(call) {}
  void reply(std::vector<Value> values) override {
    if (answered_) return;
    // Set before anything is sent, so the first attempt decides: later answers are ignored, and
    // object_called() does not add its UnknownMethod error.
    answered_ = true;
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(call_, &reply) < 0) return;
    bool ok = true;
    // After the first value that fails, the rest are skipped and the half-built reply is discarded
    // in favour of an error.
    for (const Value& value : values) ok = ok && append(reply, value) >= 0;
    if (ok) {
      // With a null bus, sd-bus sends on the connection the message belongs to.
      sd_bus_send(nullptr, reply, nullptr);
    } else {
      log::warn(kTarget, "an answer of ours could not be written");
      sd_bus_reply_method_errorf(call_, "org.freedesktop.DBus.Error.Failed", "internal error");
    }
    sd_bus_message_unref(reply);
  }
  void fail(std::string_view name, std::string_view message) override {
    if (answered_) return;
    answered_ = true;
    const std::string n(name);
    const std::string m(message);
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    sd_bus_reply_method_errorf(call_, n.c_str(), "%s", m.c_str());
  }
  bool answered() const { return answered_; }

 private:
  sd_bus_message* call_;
  bool answered_ = false;
};

struct ObjectSlot {
  DesktopBus::CallHandler handler;
};

int object_called(sd_bus_message* message, void* userdata, sd_bus_error*) {
  std::uint8_t type = 0;
  // Returning 0 leaves a message that is not a method call to sd-bus; the paths below return 1
  // because the call has been answered.
  if (sd_bus_message_get_type(message, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  auto* slot = static_cast<ObjectSlot*>(userdata);
  Incoming call{text_of(sd_bus_message_get_sender(message)),
                text_of(sd_bus_message_get_path(message)),
                text_of(sd_bus_message_get_interface(message)),
                text_of(sd_bus_message_get_member(message)),
                text_of(sd_bus_message_get_signature(message, 1)),
                {}};
  MessageResponder responder(message);
  if (read_all(message, call.args) < 0) {
    responder.fail("org.freedesktop.DBus.Error.InvalidArgs", "unreadable arguments");
    return 1;
  }
  if (slot->handler) slot->handler(call, responder);
  // Handlers may simply return for members they do not know, as answer_properties() does. The
  // caller then gets this error at once instead of waiting for its own time limit.
  if (!responder.answered()) {
    responder.fail("org.freedesktop.DBus.Error.UnknownMethod",
                   "no method " + call.interface + "." + call.member);
  }
  return 1;
}

void object_slot_end(void* userdata) { delete static_cast<ObjectSlot*>(userdata); }

// Ends a slot on the bus thread, or leaves it to the bus's own end.
std::function<void()> slot_release(const std::shared_ptr<DesktopBus>& owner,
                                   std::shared_ptr<sd_bus_slot*> slot) {
  // The weak reference keeps a Subscription from holding the connection open. The slot is released
  // by a task because sd-bus objects are used on the bus thread only; if the bus is closing, the
  // task is refused and run() releases the slot. The shared pointer is nulled on release, so
  // whichever comes second finds nothing to do.
  return [weak = std::weak_ptr<DesktopBus>(owner), slot] {
    if (auto bus = weak.lock()) {
      bus->post([slot](sd_bus*) {
        if (*slot != nullptr) *slot = sd_bus_slot_unref(*slot);
      });
    }
  };
}

std::expected<std::string, std::string> session_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  // Only an absolute directory is accepted: /run/user/1000 gives "unix:path=/run/user/1000/bus".
  // An empty variable counts as unset.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return "unix:path=" + std::string(runtime) + "/bus";
  }
  return std::unexpected(std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
}

}  // namespace

// State shared by the DesktopBus and its thread. Once the thread runs, `bus` is used there only;
// other threads go through post() and close().
struct DesktopBus::Core {
  sd_bus* bus;
  std::string thread_name;
  UniqueFd wake_fd{::eventfd(0, EFD_CLOEXEC)};
  std::mutex mutex;  // guards tasks and closing
  std::deque<std::move_only_function<void(sd_bus*)>> tasks;
  bool closing = false;
  // The slots that Subscriptions hold; bus thread only. A slot holds the connection, so those
  // still held when the loop ends are ended with it, or the connection would outlive it.
  std::vector<std::shared_ptr<sd_bus_slot*>> slots;

  void keep(std::shared_ptr<sd_bus_slot*> slot) {
    // Slots already released are null, and are dropped here so that the list does not grow with
    // every subscription that has come and gone.
    std::erase_if(slots, [](const std::shared_ptr<sd_bus_slot*>& s) { return *s == nullptr; });
    slots.push_back(std::move(slot));
  }

  // The eventfd's counter stays non-zero until the loop reads it, so a wake sent while the loop is
  // busy is not lost: the next poll() returns at once.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd.get(), &one, sizeof one);
  }

  // Wakes the loop while holding the lock: once it is released the task may run, and a task
  // that drops the last reference ends the loop and with it this state.
  bool post(std::move_only_function<void(sd_bus*)> task) {
    const std::lock_guard lock(mutex);
    // A refused task is destroyed without running, so a caller that owes somebody an answer must
    // give it itself, as call_async() does.
    if (closing) return false;
    tasks.push_back(std::move(task));
    wake();
    return true;
  }

  void close() {
    {
      const std::lock_guard lock(mutex);
      closing = true;
    }
    wake();
  }

  // The bus thread's loop, until close().
  void run();
};

// Lets one thread wait for work on the bus thread. It is held by shared_ptr on both sides, because
// the waiting thread may give up and leave before the work calls finish(). `reply` stays empty for
// tasks that have no answer to hand over.
struct DesktopBus::Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<Reply> reply;
  void finish(std::optional<Reply> answer = std::nullopt) {
    const std::lock_guard lock(mutex);
    done = true;
    reply = std::move(answer);
    changed.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a finish() that came before the wait began.
    return changed.wait_for(lock, limit, [&] { return done; });
  }
};

std::expected<std::shared_ptr<DesktopBus>, std::string> DesktopBus::connect(std::string address,
                                                                            bool system) {
  sd_bus* bus = nullptr;
  if (const int r = sd_bus_new(&bus); r < 0) return std::unexpected(os_error_text_numbered(-r));
  auto fail = [&bus](std::string what, int r) {
    sd_bus_close(bus);
    sd_bus_unref(bus);
    return std::unexpected(what + ": " + os_error_text_numbered(-r));
  };
  if (const int r = sd_bus_set_address(bus, address.c_str()); r < 0) {
    return fail("bad bus address", r);
  }
  // Makes sd-bus send the Hello call that a message bus expects first. The reply brings the unique
  // name, which the constructor reads.
  sd_bus_set_bus_client(bus, 1);
  sd_bus_negotiate_fds(bus, 1);
  if (const int r = sd_bus_start(bus); r < 0) return fail("cannot reach the bus", r);
  // The greeting, within its own time limit (the library would wait for it without one).
  const std::uint64_t deadline = monotonic_usec() + usec(kHelloLimit);
  for (;;) {
    int r = 0;
    // Each call handles at most one step without blocking, so it is repeated until nothing is
    // left; only then does waiting for more input make sense.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return fail("the bus closed the connection", r);
    if (sd_bus_is_ready(bus) > 0) break;
    const std::uint64_t now = monotonic_usec();
    if (now >= deadline) return fail("the bus did not greet us", ETIMEDOUT);
    if (r = sd_bus_wait(bus, deadline - now); r < 0) return fail("the bus failed", r);
  }
  auto out = std::make_shared<DesktopBus>(bus, system ? "dbus-system" : "dbus-session");
  return out;
}

std::expected<std::shared_ptr<DesktopBus>, std::string> DesktopBus::session() {
  auto address = session_address();
  if (!address) return std::unexpected(address.error());
  return connect(*address, false);
}

std::expected<std::shared_ptr<DesktopBus>, std::string> DesktopBus::system() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return connect(address && *address ? address : "unix:path=/run/dbus/system_bus_socket", true);
}

DesktopBus::DesktopBus(sd_bus* bus, std::string thread_name)
    : core_(std::make_shared<Core>(bus, std::move(thread_name))) {
  const char* unique = nullptr;
  // Read before the thread starts, while no other thread touches the connection. The name is not
  // written again, so it can be read without a lock.
  if (sd_bus_get_unique_name(bus, &unique) >= 0 && unique != nullptr) unique_name_ = unique;
  // The thread captures `core`, not `this`, so its state stays valid if this object is destroyed
  // from one of its own handlers.
  thread_ = std::thread([core = core_] { core->run(); });
}

// Tasks accepted before close() still run. Destroyed on another thread, this blocks until the loop
// has ended, so no handler runs afterwards.
DesktopBus::~DesktopBus() {
  core_->close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last holder let go on the bus thread: it ends by itself
    } else {
      thread_.join();
    }
  }
}

bool DesktopBus::on_bus_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

bool DesktopBus::post(std::move_only_function<void(sd_bus*)> task) {
  return core_->post(std::move(task));
}

void DesktopBus::Core::run() {
  // Linux allows 15 characters for a thread name, and fails the call for longer ones;
  // "dbus-session" has 12.
  pthread_setname_np(pthread_self(), thread_name.c_str());
  bool connected = true;
  for (;;) {
    if (connected) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        log::warn(kTarget, "the {} connection ended: {}", thread_name, os_error_text_numbered(-r));
        // The loop goes on without the connection, so that tasks still run and report their
        // failure instead of leaving their callers waiting.
        connected = false;
      }
    }
    std::deque<std::move_only_function<void(sd_bus*)>> ready;
    bool ending = false;
    {
      // Taking the tasks and `closing` under one lock means that no accepted task is lost: once
      // `closing` is seen, post() refuses more, and all earlier ones are in `ready`. They run
      // after the lock is released, so a task may itself call post().
      const std::lock_guard lock(mutex);
      ready.swap(tasks);
      ending = closing;
    }
    for (auto& task : ready) task(bus);
    if (ending) break;
    if (!ready.empty()) continue;  // what they queued goes out before the next wait

    pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (connected) {
      const int events = sd_bus_get_events(bus);
      if (events >= 0) fds[1] = {sd_bus_get_fd(bus), static_cast<short>(events), 0};
      std::uint64_t at = 0;
      // sd-bus gives an absolute time, or UINT64_MAX for none. The remainder is rounded up so that
      // poll() does not wake early and spin: 1500 µs left becomes 2 ms. The cap of 60'000 ms keeps
      // the cast in range; a longer wait just takes another round.
      if (sd_bus_get_timeout(bus, &at) >= 0 && at != UINT64_MAX) {
        const std::uint64_t now = monotonic_usec();
        timeout_ms =
            at <= now ? 0
                      : static_cast<int>(std::min<std::uint64_t>((at - now + 999) / 1000, 60'000));
      }
    }
    ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms);
    if (fds[0].revents & POLLIN) {
      // One read resets the counter however many wakes were added; without it poll() would return
      // at once from then on.
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd.get(), &count, sizeof count);
    }
  }
  for (const std::shared_ptr<sd_bus_slot*>& slot : slots) {
    if (*slot != nullptr) *slot = sd_bus_slot_unref(*slot);
  }
  slots.clear();
  // Pending calls hear that the bus went away; their floating slots end with the connection.
  sd_bus_flush_close_unref(bus);
  bus = nullptr;
}

// False means that the task was refused or that the wait ran out. In the second case it may still
// run later, so it must own or share everything it touches. Callers on the bus thread must run
// their task directly, since waiting here would block the loop that has to run it.
bool DesktopBus::run_and_wait(std::move_only_function<void(sd_bus*)> task,
                              std::chrono::milliseconds limit) {
  auto waiter = std::make_shared<Waiter>();
  const bool posted = post([waiter, task = std::move(task)](sd_bus* bus) mutable {
    task(bus);
    waiter->finish();
  });
  return posted && waiter->wait(limit);
}

void DesktopBus::call_async(Method method, std::vector<Value> args, std::chrono::milliseconds limit,
                            Done done) {
  // Shared with the task because a refused post destroys the task, and `done` must then still be
  // there for the error given at the end, on the caller's own thread.
  auto shared_done = std::make_shared<Done>(std::move(done));
  const bool posted = post([method = std::move(method), args = std::move(args), limit,
                            shared_done](sd_bus* bus) mutable {
    auto fail = [&](int r, std::string_view what) {
      if (*shared_done)
        (*shared_done)(std::unexpected(BusError{
            std::string(r == -ENOTCONN || r == -ECONNRESET ? kDisconnected
                                                           : "org.freedesktop.DBus.Error.Failed"),
            std::string(what) + ": " + os_error_text_numbered(-r)}));
    };
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus, &message, or_null(method.destination),
                                           method.path.c_str(), or_null(method.interface),
                                           method.member.c_str());
    if (r < 0) return fail(r, "cannot make the call");
    for (const Value& arg : args) {
      if (r = append(message, arg); r < 0) {
        sd_bus_message_unref(message);
        return fail(r, "cannot write the call's arguments");
      }
    }
    // Until the destroy callback is set, `pending` belongs to this function. If sending fails,
    // `done` is moved back out of it for fail() and it is deleted by hand.
    auto* pending = new PendingCall{std::move(*shared_done)};
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(bus, &slot, message, pending_reply, pending, usec(limit));
    sd_bus_message_unref(message);
    if (r < 0) {
      *shared_done = std::move(pending->done);
      delete pending;
      return fail(r, "cannot send the call");
    }
    // The bus owns the slot from here; ending it (reply, time limit, closed bus) frees `pending`.
    sd_bus_slot_set_destroy_callback(slot, pending_end);
    // A floating slot is held by the connection instead of by us, so our reference can be dropped
    // and the call stays pending.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  });
  if (!posted && *shared_done) {
    (*shared_done)(std::unexpected(BusError{std::string(kDisconnected), "the bus is closing"}));
  }
}

Reply DesktopBus::call(Method method, std::vector<Value> args, std::chrono::milliseconds limit) {
  // The reply can only arrive through the loop that this thread would be blocking.
  if (on_bus_thread()) {
    return std::unexpected(
        BusError{"org.freedesktop.DBus.Error.Failed", "a blocking call on the bus thread"});
  }
  auto waiter = std::make_shared<Waiter>();
  call_async(std::move(method), std::move(args), limit,
             [waiter](Reply reply) { waiter->finish(std::move(reply)); });
  // The margin lets the bus's own timeout answer first: with a limit of 2000 ms it reports at
  // about 2000, and this gives up only at 3000. An answer after that goes to the waiter, which the
  // callback still holds.
  if (!waiter->wait(limit + kWaitMargin)) {
    return std::unexpected(BusError{std::string(kNoReply), "no answer in time"});
  }
  const std::lock_guard lock(waiter->mutex);
  return std::move(*waiter->reply);
}

std::expected<Subscription, std::string> DesktopBus::on_signal(std::string sender, std::string path,
                                                               std::string interface,
                                                               std::string member,
                                                               SignalHandler handler,
                                                               std::chrono::milliseconds limit) {
  auto slot = std::make_shared<sd_bus_slot*>(nullptr);
  auto error = std::make_shared<int>(0);
  auto installed = std::make_shared<Waiter>();
  // Everything is captured by value or shared pointer, so the task can run safely after this
  // function has given up waiting.
  auto task = [=, core = core_, handler = std::move(handler)](sd_bus* bus) mutable {
    auto* state = new SignalSlot{std::move(handler), [installed] { installed->finish(); }};
    const int r = sd_bus_match_signal_async(bus, slot.get(), or_null(sender), or_null(path),
                                            or_null(interface), or_null(member), signal_arrived,
                                            signal_installed, state);
    if (r < 0) {
      *error = r;
      delete state;
      installed->finish();
      return;
    }
    sd_bus_slot_set_destroy_callback(*slot, signal_slot_end);
    core->keep(slot);
  };
  // On the bus thread the match is requested but its confirmation is not awaited, because the
  // daemon's answer needs this very loop. Signals sent before the daemon takes the match may be
  // missed.
  if (on_bus_thread()) {
    task(core_->bus);
  } else if (!post(std::move(task))) {
    return std::unexpected(std::string("the bus is closing"));
  } else if (!installed->wait(limit + kWaitMargin)) {
    return std::unexpected(std::string("the bus did not take the signal match in time"));
  }
  // Read only once the task has stored its result; across threads, the waiter's mutex makes that
  // write visible here.
  if (*error < 0) return std::unexpected(os_error_text_numbered(-*error));
  return Subscription(slot_release(shared_from_this(), slot));
}

std::expected<Subscription, std::string> DesktopBus::serve(std::string path, bool subtree,
                                                           CallHandler handler) {
  auto slot = std::make_shared<sd_bus_slot*>(nullptr);
  auto error = std::make_shared<int>(0);
  auto task = [=, core = core_, handler = std::move(handler)](sd_bus* bus) mutable {
    auto* state = new ObjectSlot{std::move(handler)};
    // A fallback also answers for the paths below: with "/a" it gets calls to "/a/b" too. Both
    // registrations are local to the connection, so nothing has to be awaited from the daemon,
    // unlike a signal match.
    const int r = subtree ? sd_bus_add_fallback(bus, slot.get(), path.c_str(), object_called, state)
                          : sd_bus_add_object(bus, slot.get(), path.c_str(), object_called, state);
    if (r < 0) {
      *error = r;
      delete state;
      return;
    }
    sd_bus_slot_set_destroy_callback(*slot, object_slot_end);
    core->keep(slot);
  };
  if (on_bus_thread()) {
    task(core_->bus);
  } else if (!run_and_wait(std::move(task), kHelloLimit)) {
    return std::unexpected(std::string("the bus is closing"));
  }
  if (*error < 0) return std::unexpected(os_error_text_numbered(-*error));
  return Subscription(slot_release(shared_from_this(), slot));
}

// Returns before the signal is sent and reports no failure: if the bus is closing or an argument
// cannot be written, nothing goes out.
void DesktopBus::emit(std::string path, std::string interface, std::string member,
                      std::vector<Value> args) {
  post([path = std::move(path), interface = std::move(interface), member = std::move(member),
        args = std::move(args)](sd_bus* bus) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_signal(bus, &message, path.c_str(), interface.c_str(), member.c_str()) <
        0) {
      return;
    }
    bool ok = true;
    for (const Value& arg : args) ok = ok && append(message, arg) >= 0;
    if (ok) sd_bus_send(bus, message, nullptr);
    sd_bus_message_unref(message);
  });
}

Method DesktopBus::daemon_method(std::string member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          std::move(member)};
}

std::expected<Subscription, std::string> DesktopBus::own_name(std::string name,
                                                              std::chrono::milliseconds limit) {
  // Without this flag the daemon would queue us behind the present owner. It is unrelated to the
  // reply code 4 tested below.
  constexpr std::uint32_t kDoNotQueue = 4;
  Reply reply = call(daemon_method("RequestName"), {string(name), u32(kDoNotQueue)}, limit);
  if (!reply) return std::unexpected(reply.error().text());
  // 1: now the owner; 4: the owner already.
  if (reply->empty() || (reply->front().number != 1 && reply->front().number != 4)) {
    return std::unexpected("the name " + name + " has another owner");
  }
  // The name is given back without waiting, and the empty callback ignores the answer. If the bus
  // object is already gone there is nothing to do, as the daemon frees a connection's names when
  // it closes.
  return Subscription([weak = weak_from_this(), name, limit] {
    if (auto bus = weak.lock())
      bus->call_async(daemon_method("ReleaseName"), {string(name)}, limit, {});
  });
}

// The caller must already have matched the call's interface, as only member and signature are
// checked here. The signature tests also make the indexing of `args` valid. Any other call is left
// unanswered, which object_called() turns into UnknownMethod.
void answer_properties(const Incoming& call, Responder& responder,
                       const std::vector<std::pair<std::string, Value>>& properties,
                       std::string_view interface) {
  if (call.member == "GetAll" && call.signature == "s") {
    // An interface other than ours gets an empty dictionary from GetAll, whereas Get answers it
    // with an error.
    if (call.args[0].str() != interface) return responder.reply({vardict({})});
    return responder.reply({vardict(properties)});
  }
  if (call.member == "Get" && call.signature == "ss") {
    for (const auto& [name, value] : properties) {
      if (call.args[0].str() == interface && name == call.args[1].str()) {
        return responder.reply({variant(value)});
      }
    }
    return responder.fail("org.freedesktop.DBus.Error.UnknownProperty", "no such property");
  }
  if (call.member == "Set") {
    return responder.fail(kInvalidArgs, "read-only property");
  }
}

}  // namespace tessary::platform::bus
