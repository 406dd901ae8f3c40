/*
 * Lets a test play the relay's side of a socket in memory. What the test pushes through a
 * SocketHandle waits in a queue that FakeSocket::read drains, and what the session writes is kept
 * for the test to look at. Handle and socket share one block by shared_ptr, so the handle still
 * works after the session's owner has dropped the socket. RelayFixture supplies the state, clock,
 * stop signal and nudge around it, and leaves connect, jitter and esign at their defaults for the
 * test to fill in.
 */
#pragma once

// Test-only: a scripted relay socket, the relay services over a StateFixture, and a session or
// loop running on the fixture's runtime.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notify.hpp"
#include "base/async/test_support.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/relay/frames.hpp"
#include "local_mcp/relay/services.hpp"

namespace tessary::local_mcp::relay::testing {

namespace ws = net::websocket;

// Hands out what the test pushes and keeps what the session writes.
class FakeSocket final : public RelaySocket {
 public:
  // FakeSocket and SocketHandle take the mutex for the queue, the written texts, the two switches
  // and the close count. The read counter is atomic, and arrived is notified after the mutex is
  // released.
  struct Shared {
    std::mutex mutex;
    std::deque<std::expected<ws::Message, ws::Error>> incoming;
    std::vector<std::string> written;
    std::optional<std::string> fail_writes;  // every write fails with this text
    bool answer_pings = false;               // a pong frame follows each keepalive ping
    int closes = 0;
    std::atomic<int> reads{0};  // reads started
    async::Notify arrived;
  };

  explicit FakeSocket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<std::expected<ws::Message, ws::Error>> read() override {
    // Counted once per call, not once per wake-up, so a read that is still waiting is included.
    ++shared_->reads;
    for (;;) {
      // Taken before the queue is looked at: a push that lands between the check and the wait has
      // already moved the epoch, so the wait returns instead of missing it.
      const auto seen = shared_->arrived.epoch();
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->incoming.empty()) {
          auto item = std::move(shared_->incoming.front());
          shared_->incoming.pop_front();
          co_return item;
        }
      }
      co_await shared_->arrived.wait_after(seen);
    }
  }
  boost::asio::awaitable<std::expected<void, ws::Error>> write_text(
      std::string_view text) override {
    bool pong = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->fail_writes) {
        // A failed write is neither recorded in written nor answered with a pong.
        co_return std::unexpected(ws::Error{ws::ErrorKind::kTransport, *shared_->fail_writes});
      }
      shared_->written.emplace_back(text);
      pong = shared_->answer_pings && text == kKeepalivePing;
    }
    // Sent after the lock is released, because push takes the same mutex, which is not recursive.
    if (pong) push_text(R"({"type":"pong"})");
    co_return std::expected<void, ws::Error>{};
  }
  boost::asio::awaitable<void> close() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->closes;
    co_return;
  }
  // The callback is dropped, so a session over this socket sees messages and read errors but no
  // control frames.
  void set_control_callback(ws::ControlCallback) override {}

  void push(std::expected<ws::Message, ws::Error> item) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->incoming.push_back(std::move(item));
    }
    shared_->arrived.notify_all();
  }
  void push_text(std::string text) { push(ws::Message{ws::MessageKind::kText, std::move(text)}); }

 private:
  std::shared_ptr<Shared> shared_;
};

// A socket's view for the test: push, then read what was written.
struct SocketHandle {
  // Copies of a handle share this block.
  std::shared_ptr<FakeSocket::Shared> shared = std::make_shared<FakeSocket::Shared>();

  // Sockets made from one handle share queue and counters, so after a reconnect written() and
  // closes() go on from the earlier socket's values.
  std::unique_ptr<FakeSocket> make() const { return std::make_unique<FakeSocket>(shared); }
  // A temporary socket is enough, since the queue lives in the shared block; frames can be pushed
  // before make() is called.
  void push_text(std::string text) const { FakeSocket(shared).push_text(std::move(text)); }
  void push(std::expected<ws::Message, ws::Error> item) const {
    FakeSocket(shared).push(std::move(item));
  }
  // Code 4002 ends the session as a reconnect, another code as ended; without a code the end's
  // text is just "close".
  void push_close(std::optional<std::uint16_t> code, std::string reason = "") const {
    ws::Message message{ws::MessageKind::kClose, ""};
    message.close_code = code;
    message.close_reason = std::move(reason);
    push(std::move(message));
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(shared->mutex);
    return shared->written;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Compares whole frames; each match adds 1.
    for (const std::string& w : written()) n += w == text;
    return n;
  }
  int closes() const {
    std::lock_guard lock(shared->mutex);
    return shared->closes;
  }
};

// The built-in uyap server's record, connected as "c_u" for org-1.
inline ServerRecord uyap_record() {
  ServerRecord record;
  record.id = "lm_builtin_uyap";
  record.name = "UYAP";
  record.url = "builtin://uyap";
  record.transport = ServerTransport::kBuiltIn;
  record.connection_id = "c_u";
  record.relay_token = "t_u";
  record.org_id = "org-1";
  record.status = ServerStatus::kOffline;
  return record;
}

inline bool eventually(const std::function<bool()>& condition) {
  return async::testing::eventually(condition, std::chrono::seconds(10));
}

// A local MCP state with the relay's services on the fixture's clock, and a relay task's
// signals. `adjust` changes the environment before the state is made.
class RelayFixture : public local_mcp::testing::StateFixture {
 protected:
  explicit RelayFixture(const std::function<void(LocalMcpEnvironment&)>& adjust = {}) {
    LocalMcpEnvironment env = environment();
    env.version = "0.1.674";
    if (adjust) adjust(env);
    state_ = std::make_shared<LocalMcpState>(std::move(env));
    auto services = std::make_shared<RelayServices>();
    // Not owning: a test that replaces state_ has to point the services at the new state too.
    services->state = state_.get();
    services->uyap = std::make_shared<uyap::UyapState>();
    services->clock = &clock_;
    services_ = services;
  }

  void set_records(std::vector<ServerRecord> records) {
    block_on([](LocalMcpState& state,
                std::vector<ServerRecord> records) -> boost::asio::awaitable<void> {
      // Replaces the whole list while holding the write guard.
      auto servers = co_await state.servers.write();
      *servers = std::move(records);
    }(*state_, std::move(records)));
  }
  std::vector<ServerRecord> records() {
    return block_on([](LocalMcpState& state) -> boost::asio::awaitable<std::vector<ServerRecord>> {
      auto servers = co_await state.servers.read();
      co_return *servers;
    }(*state_));
  }

  std::shared_ptr<LocalMcpState> state_;
  std::shared_ptr<RelayServices> services_;
  async::CancelSender stop_ = [] {
    auto [sender, receiver] = async::make_cancel_signal();
    return std::move(sender);
  }();
  // Held by pointer so that a test can destroy it and let the session see a closed nudge.
  std::unique_ptr<async::ChangeSignal> nudge_ = std::make_unique<async::ChangeSignal>();
  // Must stay below stop_ and nudge_: members are initialised in declaration order, and this one
  // calls both.
  RelayTaskContext context_{"org-1", stop_.receiver(), nudge_->subscribe(),
                            std::make_shared<RelayConnected>()};
};

}  // namespace tessary::local_mcp::relay::testing
