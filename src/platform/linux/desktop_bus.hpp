#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/bus_value.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace tessary::platform::bus {

// What a call answered instead of its reply: the error's D-Bus name and its message.
struct BusError {
  std::string name;
  std::string message;
  std::string text() const { return message.empty() ? name : name + ": " + message; }
};

inline constexpr std::string_view kNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The standard interfaces every served object answers.
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

using Reply = std::expected<std::vector<Value>, BusError>;

struct Method {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// A signal as it arrived.
struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// A method call made to one of our objects. `reply` or `fail` answers it, at most once; a call
// that neither answers gets an error once its handler returns.
struct Incoming {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<Value> args;
};
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void reply(std::vector<Value> values) = 0;
  virtual void fail(std::string_view name, std::string_view message) = 0;
};

// A registration (signal match, served object, owned name) that ends when this is destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto end = std::exchange(end_, {})) end();
  }

 private:
  std::function<void()> end_;
};

// One connection to a message bus, served by a thread of its own ("dbus-session" or
// "dbus-system"): every use of the connection happens there, and every handler runs there.
// Every method call carries a time limit, so a peer that never answers costs that long at most.
class DesktopBus : public std::enable_shared_from_this<DesktopBus> {
 public:
  using Done = std::function<void(Reply)>;
  using SignalHandler = std::function<void(const Signal&)>;
  using CallHandler = std::function<void(const Incoming&, Responder&)>;

  // Connects to the bus at `address` (a D-Bus address, "unix:path=..."), a session bus when
  // `system` is false. The failure is the library's text.
  static std::expected<std::shared_ptr<DesktopBus>, std::string> connect(std::string address,
                                                                         bool system = false);
  // The session bus of DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus), or the system bus.
  static std::expected<std::shared_ptr<DesktopBus>, std::string> session();
  static std::expected<std::shared_ptr<DesktopBus>, std::string> system();

  ~DesktopBus();
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  // Our unique name on the bus (":1.42").
  const std::string& unique_name() const { return unique_name_; }
  bool on_bus_thread() const;

  // Runs `task` on the bus thread; false once the bus is closing.
  bool post(std::move_only_function<void(sd_bus*)> task);

  // Calls `method` and hands `done` the reply, an error reply, or kNoReply when `limit` passes;
  // on the bus thread.
  void call_async(Method method, std::vector<Value> args, std::chrono::milliseconds limit,
                  Done done);
  // The same, waiting for the answer. Not on the bus thread (there it fails at once).
  Reply call(Method method, std::vector<Value> args, std::chrono::milliseconds limit);

  // Signals matching the non-empty fields (`path` exact); installed before this returns, as
  // far as the bus daemon answers within `limit`.
  std::expected<Subscription, std::string> on_signal(std::string sender, std::string path,
                                                     std::string interface, std::string member,
                                                     SignalHandler handler,
                                                     std::chrono::milliseconds limit);
  // Serves the method calls to `path` (and, when `subtree`, to the paths below it).
  std::expected<Subscription, std::string> serve(std::string path, bool subtree,
                                                 CallHandler handler);
  // Emits a signal from one of our objects.
  void emit(std::string path, std::string interface, std::string member, std::vector<Value> args);
  // Asks for a well-known name (replacing no other owner).
  std::expected<Subscription, std::string> own_name(std::string name,
                                                    std::chrono::milliseconds limit);

  // A method of org.freedesktop.DBus.
  static Method daemon_method(std::string member);

  DesktopBus(sd_bus* bus, std::string thread_name);

 private:
  struct Waiter;
  struct Core;

  // Runs `task` on the bus thread and waits for it, at most `limit`; false when it did not run.
  bool run_and_wait(std::move_only_function<void(sd_bus*)> task, std::chrono::milliseconds limit);

  std::string unique_name_;
  // Shared with the bus thread, which may outlive this object: a handler there can hold the
  // last reference, and the thread then ends the connection after this is gone.
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// Answers a call of org.freedesktop.DBus.Properties (Get, GetAll; Set fails: every property is
// read-only) from `properties`, the properties of `interface`.
void answer_properties(const Incoming& call, Responder& responder,
                       const std::vector<std::pair<std::string, Value>>& properties,
                       std::string_view interface);

}  // namespace tessary::platform::bus
