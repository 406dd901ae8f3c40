/*
 * Runs one relay session over an open socket, from the hello to the value that says how it ended.
 * A single loop does all the text writes and keeps the protocol state; a reader beside it only
 * fills an inbox. Forward tasks never touch the socket: they queue finished frames in
 * RelayOutbound, whose Notify also serves the inbox, so one wait covers both queues. Each turn of
 * the loop does one job, in the order tick, stop, connection change, outgoing frame, incoming
 * item, and it sleeps only when none is left.
 */
#include "local_mcp/relay/session.hpp"

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_handle.hpp"
#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "base/zeroize.hpp"
#include "local_mcp/relay/forward.hpp"
#include "local_mcp/relay/frames.hpp"
#include "local_mcp/relay_records.hpp"

namespace tessary::local_mcp::relay {

void RelayOutbound::push(std::vector<std::string> texts) {
  {
    std::lock_guard lock(mutex_);
    // A closed queue takes nothing and wakes nobody.
    if (closed_) return;
    for (std::string& text : texts) texts_.push_back(std::move(text));
  }
  notify_.notify_all();
}

// The flag is set even when the queue is closed, so true means "came first", not "was queued". If
// a cancel settles a request, the answer that follows gets false and none of its frames are
// queued.
bool RelayOutbound::push_once(bool& settled, std::vector<std::string> texts) {
  {
    std::lock_guard lock(mutex_);
    if (settled) return false;
    settled = true;
    if (closed_) return true;
    for (std::string& text : texts) texts_.push_back(std::move(text));
  }
  notify_.notify_all();
  return true;
}

std::optional<std::string> RelayOutbound::pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

// Clears the queue as well, so pop needs no check of closed_.
void RelayOutbound::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  texts_.clear();
}

namespace {

namespace ws = net::websocket;
using namespace boost::asio::experimental::awaitable_operators;
using End = RelaySessionEnd;
using Steady = async::Clock::SteadyTime;

// client_ is declared before connection_, so the connection is destroyed first.
class ConnectionSocket final : public RelaySocket {
 public:
  ConnectionSocket(ws::Client client, ws::Connection connection)
      : client_(std::move(client)), connection_(std::move(connection)) {}

  boost::asio::awaitable<std::expected<ws::Message, ws::Error>> read() override {
    return connection_.read();
  }
  boost::asio::awaitable<std::expected<void, ws::Error>> write_text(
      std::string_view text) override {
    // The text is passed on as a view; the caller keeps the string alive until the awaited write
    // is done.
    return connection_.write_text(text, kWriteLimit);
  }
  boost::asio::awaitable<void> close() override {
    co_await connection_.close(std::nullopt, "", kCloseLimit);
  }
  void set_control_callback(ws::ControlCallback callback) override {
    connection_.set_control_callback(std::move(callback));
  }

 private:
  static constexpr std::chrono::milliseconds kWriteLimit{30'000};
  static constexpr std::chrono::milliseconds kCloseLimit{1'000};
  ws::Client client_;
  ws::Connection connection_;
};

// What the reader task saw: a message, a read failure, or a control frame.
struct Incoming {
  std::optional<std::expected<ws::Message, ws::Error>> read;  // none: a control frame
};

// Filled by the reader task, emptied by the session loop; wakes the loop through `wake`.
class Inbox {
 public:
  // Borrows the Notify, which therefore has to outlive the inbox.
  explicit Inbox(async::Notify& wake) : wake_(wake) {}
  void push(Incoming item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    wake_.notify_all();
  }
  std::optional<Incoming> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Incoming item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  async::Notify& wake_;
  std::mutex mutex_;
  std::deque<Incoming> items_;
};

// The sender stays in this coroutine's frame and is never used, so the wait ends only when the
// coroutine itself is cancelled.
boost::asio::awaitable<void> wait_forever() {
  auto [sender, receiver] = async::make_cancel_signal();
  co_await receiver.wait();
}

// Keeps one read outstanding and hands everything to the inbox; after the stream's last word
// it only waits to be cancelled.
boost::asio::awaitable<void> socket_reader(RelaySocket& socket, Inbox& inbox) {
  for (;;) {
    auto read = co_await socket.read();
    // Worked out before the result is moved into the inbox.
    const bool last = !read || read->kind == ws::MessageKind::kClose;
    inbox.push(Incoming{std::move(read)});
    if (last) break;
  }
  // Returning here would complete the || in run() and cancel the loop before it had handled the
  // last item.
  co_await wait_forever();
}

// Drops the fraction: 19.9 s counts as 19, so a limit of 20 is not yet reached.
std::int64_t whole_seconds(async::Clock::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Only the loop touches the in-flight map and the ping state, so they need no lock. The reader and
// the control callback go no further than the inbox, which has its own.
class Session {
 public:
  // Initialisation follows the declaration order: state_ and clock_ read the services_ member, as
  // the parameter has been moved from by then, and inbox_ needs outbound_ to exist. Without an
  // injected clock the state's own is used.
  Session(std::shared_ptr<const RelayServices> services, RelaySocket& socket,
          RelayTaskContext& context, std::string device_id)
      : services_(std::move(services)),
        state_(*services_->state),
        clock_(services_->clock ? *services_->clock : state_.clock()),
        socket_(socket),
        context_(context),
        device_id_(std::move(device_id)),
        inbox_(outbound_->notify()) {}

  ~Session() { outbound_->close(); }

  boost::asio::awaitable<End> run() {
    // The empty item carries no data, but it gives the loop a turn in which finished forward tasks
    // are cleared out.
    socket_.set_control_callback(
        [this](ws::ControlKind, std::string_view) { inbox_.push(Incoming{}); });
    // Whichever side completes first cancels the other. The reader does not return by itself, so
    // the result is the loop's, at index 0.
    auto result = co_await (loop() || socket_reader(socket_, inbox_));
    // The socket belongs to the caller and outlives this object, which the callback points to.
    socket_.set_control_callback({});
    co_return std::get<0>(std::move(result));
  }

 private:
  boost::asio::awaitable<End> loop() {
    const Steady start = clock_.steady_now();
    last_tick_ = start;
    next_tick_ = start + kTickPeriod;
    // Cleared before the records are read: a change that comes during the collecting is then still
    // pending and brings an update. Clearing afterwards would swallow it.
    context_.nudge.take_change();  // the hello names the connections of now

    auto connections = co_await relay_connections_collect(state_, context_.org_id);
    const std::string hello = relay_c2s_write(
        HelloFrame{device_id_, std::move(connections), state_.environment().version});
    // Written directly rather than queued, and before the loop looks at the inbox, so no answer
    // can go out ahead of the hello.
    if (auto sent = co_await socket_.write_text(hello); !sent) {
      co_return End{End::Kind::kEnded, "hello send failed: " + sent.error().message};
    }

    async::Notify& wake = outbound_->notify();
    for (;;) {
      // Both epochs are taken before any source is checked, so whatever arrives during this turn
      // makes the wait at the bottom return at once.
      const std::uint64_t seen = wake.epoch();
      const std::uint64_t nudge_epoch = context_.nudge.wake_epoch();
      // Ticks come first so that steady traffic cannot hold back the keepalive.
      if (clock_.steady_now() >= next_tick_) {
        if (auto end = co_await tick()) co_return std::move(*end);
        continue;
      }
      // Frames still queued at this point are not sent.
      if (context_.stop.is_cancelled()) {
        co_await finish();
        co_return End{End::Kind::kStopped, {}};
      }
      // closed() stays true from now on; without the flag every turn would send another update and
      // the loop would never sleep.
      if (!nudge_closed_ && context_.nudge.closed()) {
        // The counter's owner is gone: that counts as one last change.
        nudge_closed_ = true;
        nudge_pending_ = true;
      }
      // Changes that have piled up by now share one update, and the mark is again cleared before
      // the collecting.
      if (context_.nudge.take_change() || nudge_pending_) {
        nudge_pending_ = false;
        auto update = co_await relay_connections_collect(state_, context_.org_id);
        const std::string text = relay_c2s_write(ConnectionsUpdateFrame{std::move(update)});
        if (auto sent = co_await socket_.write_text(text); !sent) {
          co_return End{End::Kind::kEnded, "send failed: " + sent.error().message};
        }
        continue;
      }
      // One frame per turn, so a long queue still lets a due tick or a stop through between two
      // writes.
      if (std::optional<std::string> text = outbound_->pop()) {
        if (auto sent = co_await socket_.write_text(*text); !sent) {
          co_return End{End::Kind::kEnded, "send failed: " + sent.error().message};
        }
        continue;
      }
      if (std::optional<Incoming> item = inbox_.pop()) {
        if (auto end = co_await incoming(std::move(*item))) co_return std::move(*end);
        continue;
      }
      // One deadline for the ticks, moved only when a tick passes: a turn costs no timer.
      tick_due_.arm(next_tick_);
      // What woke the loop does not matter: the next turn checks every source again.
      co_await async::wait_any(wake.when_notified_after(seen), tick_due_.when_reached(),
                               context_.stop.when_cancelled(),
                               context_.nudge.when_woken_after(nudge_epoch));
    }
  }

  // Checks for a clock jump, then for a missed pong, then sends the next ping if it is due. In the
  // test with a silent peer the pings go out at 5 and 25 s; the first is counted as missed before
  // the second is sent, and the second miss ends the session at 40 s.
  boost::asio::awaitable<std::optional<End>> tick() {
    const Steady now = clock_.steady_now();
    const std::int64_t gap = whole_seconds(now - last_tick_);
    last_tick_ = now;
    // Counted from now, not from the time that was due, so a late tick is not followed by a burst
    // of overdue ones.
    next_tick_ = now + kTickPeriod;
    // Ticks normally lie about one period apart, so a gap this long is taken as a sleep, and the
    // session gives way to a reconnect.
    if (gap >= kSleepGapSecs) {
      co_await finish();
      co_return End{End::Kind::kReconnecting, "clock jumped (wake from sleep)"};
    }
    // Counts a ping as missed at most once, as awaiting_pong_ is cleared below. It relies on
    // kPongWithinSecs not exceeding kPingEverySecs; otherwise a new ping would reset the time
    // before the old one could count.
    if (awaiting_pong_ && ping_sent_at_ && whole_seconds(now - *ping_sent_at_) >= kPongWithinSecs) {
      if (missed_pongs_ != UINT32_MAX) ++missed_pongs_;
      awaiting_pong_ = false;
      if (missed_pongs_ >= kMissedPongsLimit) {
        co_await finish();
        co_return End{End::Kind::kReconnecting,
                      fmt::format("no pong to {} consecutive pings", missed_pongs_)};
      }
    }
    // No ping has been sent at the first tick, so that tick sends one.
    if (!ping_sent_at_ || whole_seconds(now - *ping_sent_at_) >= kPingEverySecs) {
      if (auto sent = co_await socket_.write_text(kKeepalivePing); !sent) {
        co_return End{End::Kind::kEnded, "ping send failed: " + sent.error().message};
      }
      // Set after the write, yet a quick pong is not lost: it waits in the inbox until this tick
      // has returned.
      ping_sent_at_ = now;
      awaiting_pong_ = true;
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<End>> incoming(Incoming item) {
    // Done for each item, so the map does not keep finished tasks and a late cancel for one of
    // them finds nothing.
    std::erase_if(in_flight_, [](const auto& entry) { return entry.second.task.is_finished(); });
    if (!item.read) co_return std::nullopt;  // a control frame: answered by the socket
    if (!*item.read) {
      const ws::Error& error = item.read->error();
      if (error.kind == ws::ErrorKind::kClosed) {
        co_return End{End::Kind::kEnded, "relay closed the socket"};
      }
      co_return End{End::Kind::kEnded, "socket error: " + error.message};
    }
    ws::Message& message = **item.read;
    switch (message.kind) {
      case ws::MessageKind::kBinary:
        // Binary messages are skipped without ending the session.
        co_return std::nullopt;
      case ws::MessageKind::kClose: {
        // The peer has already closed, so the tasks are stopped but finish() and its close are not
        // needed.
        abort_in_flight();
        if (!message.close_code) co_return End{End::Kind::kEnded, "close"};
        std::string text = fmt::format("close {}: {}", *message.close_code, message.close_reason);
        // Only 4002 asks for a reconnect: 4002 with reason "moving" gives kReconnecting and "close
        // 4002: moving", while 1000 gives kEnded.
        co_return End{*message.close_code == 4002 ? End::Kind::kReconnecting : End::Kind::kEnded,
                      std::move(text)};
      }
      case ws::MessageKind::kText:
        break;
    }
    // A relayed request may carry a secret (the e-signature PIN): its text goes as soon as it
    // has been read.
    auto frame = relay_s2c_read(message.data);
    // Comes before the error check, so the text of an unreadable frame is wiped too.
    zeroize_bytes(message.data);
    if (!frame) {
      log::warn(kRelayLogTarget, "relay: unreadable frame ({})", frame.error().to_string());
      co_return std::nullopt;
    }
    co_await handle(std::move(*frame));
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> handle(S2C frame) {
    if (auto* request = std::get_if<HttpRequestFrame>(&frame)) {
      // Copied first, because the request is moved into the task while the id is still needed as
      // the map key.
      std::string id = request->request_id;
      // Counts tasks without a permit, not running ones. Past the limit the request is answered
      // with an error at once, and its body is wiped because no task will take it over.
      if (waiting_->load(std::memory_order_acquire) >= kForwardWaitingLimit) {
        zeroize_bytes(request->body ? &*request->body : nullptr);
        outbound_->push({relay_c2s_write(
            HttpErrorFrame{std::move(id), "upstream_error", std::string(kForwardBusy)})});
        co_return;
      }
      // Raised before the task is spawned, so the next request of a burst already sees this one.
      waiting_->fetch_add(1, std::memory_order_acq_rel);
      // Shared by the task and the map entry, so that the answer and a cancel settle the same
      // flag.
      auto seat = std::make_shared<ForwardSeat>();
      seat->waiting = waiting_;
      // The task gets shared pointers and its own request, never this session, because it may
      // still be running when the session is gone.
      async::TaskHandle task = async::TaskHandle::spawn(
          *state_.environment().runtime,
          [services = services_, outbound = outbound_, limit = limit_, seat,
           request = std::move(*request)]() mutable -> boost::asio::awaitable<void> {
            co_await relay_forward_request(std::move(services), std::move(outbound),
                                           std::move(limit), std::move(request), std::move(seat));
          });
      // A task already filed under the same id is let go, not aborted.
      in_flight_[std::move(id)] = InFlight{std::move(task), std::move(seat)};
    } else if (auto* cancel = std::get_if<CancelFrame>(&frame)) {
      auto found = in_flight_.find(cancel->request_id);
      if (found != in_flight_.end()) {
        InFlight cancelled = std::move(found->second);
        // With the entry gone, a second cancel for the same id does nothing.
        in_flight_.erase(found);
        // The abort alone does not decide what the relay gets: the task may have queued its answer
        // a moment before, so the settled flag has the last word.
        cancelled.task.abort();
        // Nothing when the task has queued its answer already: it has finished in all but name.
        outbound_->push_once(cancelled.seat->settled,
                             {relay_c2s_write(HttpErrorFrame{cancel->request_id, "cancelled",
                                                             "cancelled by relay"})});
      }
    } else if (std::holds_alternative<PingFrame>(frame)) {
      outbound_->push({relay_c2s_write(PongReplyFrame{})});
    } else if (std::holds_alternative<PongFrame>(frame)) {
      // Pongs name no ping, so any pong clears the whole count; only misses in a row add up.
      awaiting_pong_ = false;
      missed_pongs_ = 0;
    } else if (auto* ack = std::get_if<HelloAckFrame>(&frame)) {
      log::info(kRelayLogTarget, "relay: hello_ack, {} hosted connection(s)", ack->hosted.size());
      {
        // The inner scope releases the lock before the records are updated.
        auto guard = co_await context_.connected->mutex.lock();
        context_.connected->value = true;
      }
      co_await relay_records_set_status(state_, context_.org_id, ServerStatus::kOnline);
    } else if (auto* revoked = std::get_if<ConnectionRevokedFrame>(&frame)) {
      if (!co_await relay_connection_revoked(state_, revoked->connection_id)) {
        log::info(kRelayLogTarget, "relay: connection_revoked for unknown connection {}; ignored",
                  revoked->connection_id);
      }
    }
  }

  // The relay gets no http_error for the requests dropped here, as this runs only when the socket
  // is closing or closed.
  void abort_in_flight() {
    for (auto& [id, entry] : in_flight_) entry.task.abort();
    in_flight_.clear();
  }

  // Aborts the forward tasks and starts closing the socket.
  boost::asio::awaitable<void> finish() {
    abort_in_flight();
    co_await socket_.close();
  }

  std::shared_ptr<const RelayServices> services_;
  LocalMcpState& state_;
  async::Clock& clock_;
  RelaySocket& socket_;
  RelayTaskContext& context_;
  std::string device_id_;
  std::shared_ptr<RelayOutbound> outbound_ = std::make_shared<RelayOutbound>();
  // Belongs to this session, so tasks left over from an earlier one do not use up its permits.
  std::shared_ptr<async::AsyncSemaphore> limit_ =
      std::make_shared<async::AsyncSemaphore>(kForwardLimit);
  Inbox inbox_;
  struct InFlight {
    async::TaskHandle task;
    std::shared_ptr<ForwardSeat> seat;
  };
  // Keyed by the relay's request id.
  std::map<std::string, InFlight> in_flight_;
  // Forward tasks of this session still waiting for a permit.
  std::shared_ptr<std::atomic<std::size_t>> waiting_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  Steady last_tick_{};
  Steady next_tick_{};
  async::Deadline tick_due_{clock_};
  std::optional<Steady> ping_sent_at_;
  bool awaiting_pong_ = false;
  std::uint32_t missed_pongs_ = 0;
  bool nudge_closed_ = false;
  bool nudge_pending_ = false;
};

}  // namespace

std::unique_ptr<RelaySocket> relay_socket_of(ws::Client client, ws::Connection connection) {
  return std::make_unique<ConnectionSocket>(std::move(client), std::move(connection));
}

boost::asio::awaitable<RelaySessionEnd> relay_session(std::shared_ptr<const RelayServices> services,
                                                      RelaySocket& socket,
                                                      RelayTaskContext& context,
                                                      std::string device_id) {
  // Forward tasks still running when the session ends without stopping them (a lost socket)
  // run on detached; the closed queue drops their frames.
  Session session(std::move(services), socket, context, std::move(device_id));
  // Awaited here rather than returned, so that the session object lives in this frame until run()
  // is done.
  co_return co_await session.run();
}

}  // namespace tessary::local_mcp::relay
