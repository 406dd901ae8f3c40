/*
 * Keeps a WebSocket to the browser view open and passes its messages to the front-end channel,
 * while checked input from the front end goes the other way. run() connects, hands the connection
 * to connected_loop and, when that reports a disconnect, asks browser_reconnect_plan whether to
 * wait before the next attempt. A separate task does the reading and shares a SocketReader with
 * the loop. State messages update the flags that decide which input is sent and how long silence
 * may last. Cancellation or a lost channel ends everything with a null answer.
 */
#include "computer_browser_ws/browser_subscribe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/deadline.hpp"
#include "base/async/notify.hpp"
#include "base/async/wait_any.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "computer_browser_ws/browser_address.hpp"
#include "computer_browser_ws/browser_input_sanitize.hpp"
#include "computer_browser_ws/browser_text.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http/header.hpp"
#include "net/websocket/client.hpp"
#include "sse/cancel_or_sleep.hpp"
#include "sse/reconnect_backoff.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::computer_browser_ws {
namespace {

namespace asio = boost::asio;
using SteadyTime = async::Clock::SteadyTime;

// A message of the socket as the loop takes it: a binary frame is read straight into the bytes
// the channel sends.
struct Received {
  net::websocket::MessageKind kind = net::websocket::MessageKind::kText;
  std::string text{};    // kText
  shell::Bytes bytes{};  // kBinary
};
using ReadResult = std::expected<Received, net::websocket::Error>;

constexpr std::string_view kLabel = "computer_browser_subscribe";

// Rounds towards zero, so 1,500 ms is logged as 1 s.
long long whole_seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Gives the socket the same connect redirections and CA certificates that the HTTP clients are set
// up with.
net::websocket::ClientInjections socket_injections(const gateway::GatewayState& state) {
  net::websocket::ClientInjections out;
  const net::http::ClientInjections& clients = state.injection().clients;
  for (const net::http::ConnectTo& to : clients.connect_to) {
    out.connect_to.push_back({to.host, to.port, to.to_host, to.to_port});
  }
  out.ca_pem = clients.ca_pem;
  return out;
}

// The one outstanding read of a connection. A cancelled read would leave the socket unusable,
// so the read runs in a task of its own that hands the results over, a few ahead of the loop
// at most, and the loop waits for `ready` among its other branches.
struct SocketReader {
  // When the loop falls behind, the task stops reading at four waiting results, so memory stays
  // bounded and the rest waits in the socket.
  static constexpr std::size_t kReadAhead = 4;

  std::shared_ptr<net::websocket::Connection> connection;
  std::deque<ReadResult> results{};
  bool stopped = false;  // the loop is done with this connection
  // Set by the control callback and read by run() once the connection has ended.
  bool pong_seen = false;
  // Notified after a result is added; wakes the loop.
  async::Notify ready;
  // Notified after a result is removed, and when the reader is stopped; wakes the task.
  async::Notify taken;
};

asio::awaitable<void> socket_read_task(std::shared_ptr<SocketReader> reader) {
  while (!reader->stopped) {
    while (reader->results.size() >= SocketReader::kReadAhead && !reader->stopped) {
      // The wait starts from an epoch read beforehand, so a notification between the two lines is
      // not lost. The conditions are tested again after it, since a stop wakes the task too.
      const std::uint64_t seen = reader->taken.epoch();
      co_await reader->taken.wait_after(seen);
    }
    if (reader->stopped) co_return;
    auto message = co_await reader->connection->read_bytes();
    // An error or a close is queued like a message and then ends the task, so the loop meets it
    // after everything received before it.
    const bool last = !message || message->kind == net::websocket::MessageKind::kClose;
    if (!message) {
      reader->results.emplace_back(std::unexpected(std::move(message.error())));
    } else {
      Received& got = *reader->results.emplace_back(Received{message->kind});
      if (message->kind == net::websocket::MessageKind::kBinary) {
        got.bytes = std::move(message->data);
      } else if (message->kind == net::websocket::MessageKind::kText) {
        got.text.assign(message->data.begin(), message->data.end());
      }
    }
    reader->ready.notify_all();
    if (last) co_return;
  }
}

// Ends the reader with its connection: the socket closes, so a pending read fails and the task
// ends.
struct ReaderStop {
  std::shared_ptr<SocketReader> reader;
  ~ReaderStop() {
    // Set before the notification, so that a task waiting on `taken` sees it when it wakes.
    // abort() alone would reach only a task that is inside a read.
    reader->stopped = true;
    reader->connection->abort();
    reader->taken.notify_all();
  }
};

// Only kDisconnected leads to another attempt; run() answers null for the other two.
enum class ConnectionEnd { kCancelled, kChannelGone, kDisconnected };

class BrowserLoop {
 public:
  BrowserLoop(BrowserSubscribeArgs args, BrowserFrameQueue::Sink sink,
              std::shared_ptr<gateway::GatewayState> state, sse::BrowserSubscription subscription,
              async::Clock& clock, BrowserSubscribePolicy policy)
      : args_(std::move(args)),
        sink_(std::move(sink)),
        state_(std::move(state)),
        subscription_(std::move(subscription)),
        clock_(clock),
        policy_(policy),
        queue_(sink_, clock.steady_now()),
        rng_(std::random_device{}()) {}

  BrowserLoop(const BrowserLoop&) = delete;
  BrowserLoop& operator=(const BrowserLoop&) = delete;

  asio::awaitable<shell::Outcome> run() {
    const async::CancelReceiver& cancel = subscription_.cancel();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    net::websocket::ClientInjections injections = socket_injections(*state_);
    net::websocket::Client client(executor, std::move(injections));
    while (true) {
      if (cancel.is_cancelled()) co_return shell::Answer::null();
      // With the default of 11, the twelfth failure in a row ends the loop. Failed attempts count,
      // and so do connections that ended without delivering anything.
      if (failures_ > policy_.max_failures) {
        end_with("reconnect_failures");
        co_return shell::Answer::null();
      }
      // Asked again for every attempt, so a reconnect uses the base and token that are current
      // then.
      const std::optional<gateway::CallTarget> target =
          co_await gateway::gateway_call_target(*state_, gateway::GatewayHost::kApi);
      // A token that cannot stand in a header is treated like a missing one. This is the one exit
      // that returns an error instead of a null answer.
      if (!target || !target->token ||
          !net::http::is_valid_header_value("Bearer " + *target->token)) {
        co_return std::unexpected(
            gateway::gateway_error_serialize(gateway::GatewayError::not_initialized()));
      }
      const std::string address =
          browser_socket_address(target->base, args_.agent_id, args_.gate, args_.screen);
      net::websocket::ConnectOptions options;
      options.headers.push_back({"authorization", "Bearer " + *target->token});
      options.timeout = policy_.connect_timeout;
      options.message_limit = policy_.message_limit;

      // Cancelling wins over a connect in progress and leaves `raced` empty.
      auto raced = co_await async::unless(cancel.when_cancelled(),
                                          client.connect(address, std::move(options)));
      if (!raced) co_return shell::Answer::null();
      auto& connected = *raced;
      if (!connected) {
        const ConnectFailure failure = browser_connect_failure(connected.error());
        log::warn(kBrowserLogTarget, "{}", failure.log);
        if (failure.end_code) {
          end_with(*failure.end_code);
          co_return shell::Answer::null();
        }
        // Counted before back_off(), which derives its delay from failures_.
        ++failures_;
        if (!co_await back_off()) co_return shell::Answer::null();
        continue;
      }

      // A new reader for each connection keeps results left over from the old one out of the new
      // one.
      auto reader = std::make_shared<SocketReader>();
      reader->connection = std::make_shared<net::websocket::Connection>(std::move(*connected));
      const ConnectionEnd end = co_await connected_loop(reader);
      // Must come before the plan below: a quiet connection that answered with a pong counts as
      // having worked.
      if (reader->pong_seen) had_message_ = true;
      if (end != ConnectionEnd::kDisconnected) co_return shell::Answer::null();

      // The disconnect path.
      if (!queue_.flush() || !send(browser_message("disconnected"))) {
        co_return shell::Answer::null();
      }
      const SteadyTime now = clock_.steady_now();
      const ReconnectPlan plan = browser_reconnect_plan(had_message_, failures_, last_fast_, now,
                                                        policy_.fast_reconnect_interval);
      failures_ = plan.failures;
      if (plan.at_once) {
        // Noted only for reconnects without a wait, because fast_reconnect_interval is measured
        // between those.
        last_fast_ = now;
      } else if (!co_await back_off()) {
        co_return shell::Answer::null();
      }
    }
  }

 private:
  // Hands the text straight to the sink, without queue or credit; false when the sink refuses it.
  bool send(std::string json_text) {
    return sink_(BrowserFrameItem{false, std::move(json_text), {}});
  }

  // "stream_error" with `code`; the queue is empty while no connection is open.
  void end_with(std::string_view code) {
    // `code` is inserted without escaping and must hold no quote or backslash. The codes passed
    // here are fixed words or "http_" and a number.
    std::string text = R"({"type":"stream_error","data":{"code":")";
    text += code;
    text += R"("}})";
    send(std::move(text));
  }

  // False when the wait was cancelled.
  asio::awaitable<bool> back_off() {
    const std::chrono::milliseconds delay = sse::reconnect_backoff_delay(failures_, std::nullopt);
    co_return co_await sse::cancel_or_sleep(clock_, delay, subscription_.cancel()) ==
        sse::SleepOutcome::kSlept;
  }

  // Read again on every turn, so a change of the flag moves the running deadline: by default from
  // 40 s to 660 s after the last message.
  std::chrono::milliseconds idle_limit() const {
    return flags_.remote_closed ? policy_.idle_limit_remote_closed : policy_.idle_limit;
  }

  // Serves one connection until it ends. Each turn collects what is ready, handles exactly one
  // branch and starts over; when nothing is ready it waits for any of the sources.
  asio::awaitable<ConnectionEnd> connected_loop(std::shared_ptr<SocketReader> reader) {
    const std::shared_ptr<net::websocket::Connection> connection = reader->connection;
    // A local of the coroutine, so every co_return below also stops the reading task.
    const ReaderStop stop{reader};
    // The reader owns the connection that stores this callback, so a strong pointer here would
    // keep both alive for good.
    connection->set_control_callback([weak = std::weak_ptr<SocketReader>(reader)](
                                         net::websocket::ControlKind kind, std::string_view) {
      // Pings are answered inside the read; a pong counts as a message of this connection.
      if (kind != net::websocket::ControlKind::kPong) return;
      if (const auto held = weak.lock()) held->pong_seen = true;
    });

    // Sent before the reading task starts, so "connected" comes ahead of anything this connection
    // delivers.
    if (!queue_.flush_for_connect() || !send(browser_message("connected"))) {
      co_return ConnectionEnd::kChannelGone;
    }
    // What follows belongs to the new connection: input queued for the old one is dropped, and
    // permissions start from their defaults until a state message arrives.
    had_message_ = false;
    flags_ = BrowserConnectionFlags{};
    subscription_.input().clear();
    // The idle time counts from here, so a server that never sends anything is given up as well.
    last_received_ = clock_.steady_now();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, socket_read_task(reader), [](const std::exception_ptr&) {});

    const async::CancelReceiver& cancel = subscription_.cancel();
    // Kept across turns and moved: waiting costs no new timer per turn.
    async::Deadline idle(clock_);
    async::Deadline credit(clock_);
    // Holds one message taken from the input queue until branch 4 gets its turn, which may be
    // several turns later.
    std::optional<std::string> input;
    bool input_open = true;
    while (true) {
      // The three epochs are read before the conditions are tested. A notification that arrives
      // after the test then ends the wait at once; reading them later could sleep through it.
      const std::uint64_t ack_seen = subscription_.ack().wake.epoch();
      const std::uint64_t input_seen = subscription_.input().changed().epoch();
      const std::uint64_t read_seen = reader->ready.epoch();
      const SteadyTime now = clock_.steady_now();
      if (input_open && !input) {
        input = subscription_.input().try_pop();
        // Looked at only when the queue gave nothing, so input queued before the closing is still
        // sent.
        if (!input && subscription_.input().closed()) input_open = false;
      }
      const SteadyTime idle_deadline = last_received_ + idle_limit();
      // The positions match the case numbers of the switch below and must change together with
      // them.
      const std::array<bool, 5> ready = {
          cancel.is_cancelled(),
          subscription_.ack().acknowledged.load(std::memory_order_acquire) > 0,
          !queue_.empty() && now >= queue_.credit_due(),
          !reader->results.empty() || now >= idle_deadline,
          input.has_value(),
      };
      if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
        idle.arm(idle_deadline);
        // An empty queue has no credit to wait for, and a timer left armed would wake the loop for
        // nothing.
        if (queue_.empty()) {
          credit.disarm();
        } else {
          credit.arm(queue_.credit_due());
        }
        co_await async::wait_any(cancel.when_cancelled(),
                                 subscription_.ack().wake.when_notified_after(ack_seen),
                                 subscription_.input().changed().when_notified_after(input_seen),
                                 reader->ready.when_notified_after(read_seen), idle.when_reached(),
                                 credit.when_reached());
        // Waking says only that something changed; the next turn finds out what.
        continue;
      }
      // The branch looked at first is chosen at random on every turn.
      const std::size_t first = std::uniform_int_distribution<std::size_t>(0, 4)(rng_);
      std::size_t branch = first;
      while (!ready[branch]) branch = (branch + 1) % ready.size();

      switch (branch) {
        case 0:
          // 1000 is the WebSocket code for a normal closure.
          co_await connection->close(1000, "", policy_.send_timeout);
          co_return ConnectionEnd::kCancelled;
        case 1: {
          // Takes all acknowledgements so far in one step; one that arrives after the exchange is
          // counted on a later turn.
          const std::uint32_t count =
              subscription_.ack().acknowledged.exchange(0, std::memory_order_acq_rel);
          if (count > 0 && !queue_.credit(count, now)) co_return ConnectionEnd::kChannelGone;
          break;
        }
        case 2:
          // No acknowledgement took this turn and the due time has passed, so the queue gets one
          // credit and sending can go on.
          if (!queue_.credit(1, now)) co_return ConnectionEnd::kChannelGone;
          break;
        case 3: {
          // This branch is ready for two reasons. An empty list means the idle deadline passed; a
          // waiting result is handled even when the deadline has passed as well.
          if (reader->results.empty()) {
            log::warn(kBrowserLogTarget, "{}: nothing for {}s, reconnecting", kLabel,
                      whole_seconds(idle_limit()));
            co_return ConnectionEnd::kDisconnected;
          }
          ReadResult got = std::move(reader->results.front());
          reader->results.pop_front();
          // Makes room for the reading task before the message is handled.
          reader->taken.notify_all();
          if (!got || got->kind == net::websocket::MessageKind::kClose) {
            co_return ConnectionEnd::kDisconnected;
          }
          if (!handle_message(std::move(*got), now)) co_return ConnectionEnd::kChannelGone;
          break;
        }
        case 4: {
          const std::string frame = std::move(*input);
          // Without the reset the emptied string would still count as input, and no further
          // message would be taken from the queue.
          input.reset();
          const std::optional<nlohmann::json> rebuilt =
              browser_input_sanitize(frame, flags_.permissions);
          // Input that is malformed or not allowed now is dropped without a log line, and the
          // connection stays open.
          if (!rebuilt) break;
          const std::string text = tessary::json::to_json(*rebuilt);
          // The loop handles nothing else during the write, for at most send_timeout; meanwhile
          // the reading task can still fill its few places.
          const auto written = co_await connection->write_text(text, policy_.send_timeout);
          if (!written) {
            // Any failed write leads to a reconnect; only the timeout gets a log line of its own.
            if (written.error().kind == net::websocket::ErrorKind::kTimeout) {
              log::warn(kBrowserLogTarget, "{}: a send waited {}s, reconnecting", kLabel,
                        whole_seconds(policy_.send_timeout));
            }
            co_return ConnectionEnd::kDisconnected;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // False when the channel is gone.
  bool handle_message(Received message, SteadyTime now) {
    // Comes before the text is judged, so a message that is not accepted still restarts the idle
    // time and makes the connection count as a working one.
    last_received_ = now;
    had_message_ = true;
    if (message.kind == net::websocket::MessageKind::kBinary) {
      return queue_.push_frame(std::move(message.bytes), now);
    }
    const std::optional<BrowserText> accepted = browser_text_accept(message.text);
    // An unaccepted text is skipped; false would end the whole subscription.
    if (!accepted) return true;
    const bool state_message =
        browser_state_apply(accepted->message, args_.gate.has_value(), flags_);
    return queue_.push_json(sse::channel_frame_write("text", accepted->text), state_message, now);
  }

  BrowserSubscribeArgs args_;
  // Must stay declared before queue_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  BrowserFrameQueue::Sink sink_;
  std::shared_ptr<gateway::GatewayState> state_;
  sse::BrowserSubscription subscription_;
  // A reference only, so the clock must outlive the loop.
  async::Clock& clock_;
  BrowserSubscribePolicy policy_;
  BrowserFrameQueue queue_;
  std::minstd_rand rng_;

  // These two live on across connections, while connected_loop resets the flags and had_message_
  // for each new one.
  std::uint32_t failures_ = 0;
  std::optional<SteadyTime> last_fast_{};
  SteadyTime last_received_{};
  bool had_message_ = false;
  BrowserConnectionFlags flags_{};
};

}  // namespace

BrowserFrameQueue::Sink browser_channel_sink(shell::Channel channel) {
  // The lambda owns the channel and turns its send result into a bool; false is what the loop
  // takes as the channel being gone.
  return [channel = std::move(channel)](BrowserFrameItem item) {
    if (item.raw) return channel.send_bytes(std::move(item.bytes)).has_value();
    return channel.send_json(std::move(item.json_text)).has_value();
  };
}

asio::awaitable<shell::Outcome> computer_browser_subscribe_run(
    BrowserSubscribeArgs args, BrowserFrameQueue::Sink sink,
    std::shared_ptr<gateway::GatewayState> state, sse::BrowserSubscription subscription,
    async::Clock& clock, BrowserSubscribePolicy policy) {
  // Done before the loop is built, so the address and the handling of state messages see the same
  // gate.
  args.gate = browser_gate_keep(std::move(args.gate));
  BrowserLoop loop(std::move(args), std::move(sink), std::move(state), std::move(subscription),
                   clock, policy);
  // The loop lives in this coroutine's frame, so it stays alive while run() is suspended.
  co_return co_await loop.run();
}

// The entry with the product's settings: default policy, system clock and a sink on the given
// channel. computer_browser_subscribe_run takes all three from outside.
asio::awaitable<shell::Outcome> computer_browser_subscribe(
    std::string agent_id, sse::BrowserSubscription subscription, std::optional<std::string> gate,
    std::optional<bool> screen, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  BrowserSubscribeArgs args;
  args.agent_id = std::move(agent_id);
  args.gate = std::move(gate);
  // A missing `screen` means false.
  args.screen = screen.value_or(false);
  const BrowserSubscribePolicy policy;
  co_return co_await computer_browser_subscribe_run(
      std::move(args), browser_channel_sink(std::move(on_frame)), std::move(state),
      std::move(subscription), async::system_clock(), policy);
}

}  // namespace tessary::computer_browser_ws
