/*
 * Checks which relay task local_mcp_start leaves in the slot as the stored records, the signed-in
 * organisation and repeated or overlapping calls vary. A typical case seals records into the store
 * file, sets a bearer token, runs the start to its end and then reads the relay slot and the log
 * filled by a fake relay body. The body runs on the runtime's threads, so its counters are polled
 * with `eventually`, while the slot is read straight after the start returns. Records have to be
 * stored before the first start, because a later one does not read the file.
 */
#include "local_mcp/local_mcp_state.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/test_support.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "local_mcp/store.hpp"

namespace tessary::local_mcp {
namespace {

using async::testing::eventually;
using testing::StateFixture;

ServerRecord builtin(std::string url, std::optional<std::string> org,
                     std::optional<std::string> connection) {
  ServerRecord record;
  record.id = "lm_" + url;
  record.url = std::move(url);
  record.transport = ServerTransport::kBuiltIn;
  record.org_id = std::move(org);
  record.connection_id = std::move(connection);
  record.added_at = "t";
  return record;
}

// Relay tasks that record their organisation, stay until stopped, and say how they ended.
struct RelayLog {
  // Guards `started` and `nudges`, which grow together, so an index means the same task in both;
  // the atomics are read without it.
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};
  std::atomic<int> ended{0};
  // Has to be set before the stop fires, as a task reads it once, right after its stop wait.
  std::atomic<bool> ignore_stop{false};
  std::vector<std::shared_ptr<async::ChangeReceiver>> nudges;
};

// Counts the end of a task from a destructor, so a task aborted in mid-wait, whose frame is
// destroyed without returning, is counted in `ended` too.
struct Running {
  RelayLog* log;
  ~Running() {
    --log->running;
    ++log->ended;
  }
};

class StartTest : public StateFixture {
 protected:
  StartTest() {
    state_ = new_state();
    // Set before any start, so that the tasks started by these tests run this body instead of a
    // real connection.
    state_->relay_body_set(
        [log = &relays_](RelayTaskContext context) -> boost::asio::awaitable<void> {
          {
            // The inner block releases the lock before the co_await below; a std::mutex held over
            // a suspension could be unlocked on another thread.
            std::lock_guard lock(log->mutex);
            log->started.push_back(context.org_id);
            log->nudges.push_back(std::make_shared<async::ChangeReceiver>(context.nudge));
          }
          // Raised after the log entry is written, so a test that has seen `running` reach 1 can
          // read started[0] and nudges[0].
          ++log->running;
          Running running{log};
          co_await context.stop.wait();
          ++log->stopped;
          if (log->ignore_stop) {
            // A wait the runtime holds: a signal whose sender this frame owned would keep a
            // task still waiting at the end of the test alive for good.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            co_await never.async_wait(boost::asio::use_awaitable);
          }
        });
  }

  void store(std::vector<ServerRecord> records) {
    write_plaintext(local_mcp_store_plaintext(records));
  }
  // Returns when the start coroutine has finished, not when a relay body has begun; tests wait on
  // `running` for that.
  void start() { block_on(local_mcp_start(state_)); }
  std::optional<std::string> relay_org() {
    std::lock_guard lock(state_->relay_mutex);
    if (!state_->relay) return std::nullopt;
    return state_->relay->org_id;
  }
  void set_connected(bool value) {
    // The flag sits behind an async mutex, so reaching it takes a coroutine. The lambda gets its
    // data as parameters because those are kept in the coroutine frame, while captures would stay
    // behind in the lambda object.
    block_on([](RelayConnected& connected, bool value) -> boost::asio::awaitable<void> {
      auto guard = co_await connected.mutex.lock();
      connected.value = value;
    }(*state_->relay_connected, value));
  }
  bool connected() {
    return block_on([](RelayConnected& connected) -> boost::asio::awaitable<bool> {
      auto guard = co_await connected.mutex.lock();
      co_return connected.value;
    }(*state_->relay_connected));
  }

  std::shared_ptr<LocalMcpState> state_;
  RelayLog relays_;
};

// The record would qualify for a relay, so the missing token alone keeps the slot empty. The flag
// is polled because the test does not demand that it is cleared by the time the start returns.
TEST_F(StartTest, WithoutATokenTheStoreLoadsAndNoRelayRuns) {
  store({builtin("builtin://computer", "org-1", "dc_1")});
  set_connected(true);
  start();
  EXPECT_TRUE(state_->loaded.load());
  EXPECT_FALSE(relay_org().has_value());
  EXPECT_TRUE(eventually([&] { return !connected(); }));
  auto count = block_on([](LocalMcpState& state) -> boost::asio::awaitable<std::size_t> {
    auto servers = co_await state.servers.read();
    co_return servers->size();
  }(*state_));
  EXPECT_EQ(count, 1u);
}

// The four records each miss on one point: another organisation, no connection id, a transport
// that is not built in, and an organisation that differs in letter case, which shows the
// comparison is case-sensitive.
TEST_F(StartTest, OnlyOtherOrUnconnectedRecordsStartNoRelay) {
  ServerRecord plain = builtin("https://x.example", "org-1", "dc_plain");
  plain.transport = ServerTransport::kStreamableHttp;
  store({builtin("builtin://computer", "org-2", "dc_1"),
         builtin("builtin://uyap", "org-1", std::nullopt), plain,
         builtin("builtin://computer", "ORG-1", "dc_case")});
  sign_in("person-1", "org-1");
  start();
  EXPECT_FALSE(relay_org().has_value());
  EXPECT_TRUE(relays_.started.empty());
}

TEST_F(StartTest, OneOrganisationTwiceKeepsOneTaskAndBumpsItsCounter) {
  store({builtin("builtin://uyap", "org-1", "dc_u")});
  sign_in("person-1", "org-1");
  start();
  ASSERT_EQ(relay_org(), "org-1");
  // Without this wait the body might not have logged its receiver yet, and nudges[0] below would
  // not exist.
  ASSERT_TRUE(eventually([&] { return relays_.running == 1; }));
  start();
  EXPECT_EQ(relay_org(), "org-1");
  std::lock_guard lock(relays_.mutex);
  EXPECT_EQ(relays_.started, std::vector<std::string>{"org-1"});
  // Two starts give a counter of 1: the one that creates the task does not count, the repeat does.
  EXPECT_EQ(relays_.nudges[0]->value(), 1u);
}

TEST_F(StartTest, ANewOrganisationStopsTheOldTaskAndAbortsItAfterTwoSeconds) {
  store({builtin("builtin://uyap", "org-1", "dc_u"), builtin("builtin://uyap", "org-2", "dc_v")});
  relays_.ignore_stop = true;
  sign_in("person-1", "org-1");
  start();
  ASSERT_TRUE(eventually([&] { return relays_.running == 1; }));

  sign_in("person-1", "org-2");
  start();
  EXPECT_EQ(relay_org(), "org-2");
  // The old task has seen its stop but still hangs in its endless wait, so both tasks count as
  // running.
  ASSERT_TRUE(eventually([&] { return relays_.stopped == 1 && relays_.running == 2; }));
  // The old task ignores its stop: the watchdog gives it 2 s.
  ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 1; }));
  // The clock may move only once the watchdog's sleep is pending, or its 2 s would be counted from
  // a later time. 1999 ms plus 1 ms then tests the limit from both sides.
  clock_.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(relays_.ended, 0);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(eventually([&] { return relays_.ended == 1; }));
  EXPECT_EQ(relays_.running, 1);
}

TEST_F(StartTest, SigningOutStopsTheRelayAndClearsConnected) {
  store({builtin("builtin://uyap", "org-1", "dc_u")});
  sign_in("person-1", "org-1");
  start();
  ASSERT_TRUE(eventually([&] { return relays_.running == 1; }));
  set_connected(true);
  // Emptying the token slot is the whole sign-out here; the relay goes away when the next start
  // finds no token.
  block_on([](gateway::GatewayState& gateway) -> boost::asio::awaitable<void> {
    auto slot = co_await gateway.token->write();
    slot->reset();
  }(*gateway_));
  start();
  EXPECT_FALSE(relay_org().has_value());
  EXPECT_TRUE(eventually([&] { return relays_.ended == 1; }));
  EXPECT_TRUE(eventually([&] { return !connected(); }));
}

// The first start runs with no store file. The record written afterwards matches the signed-in
// organisation, yet no relay appears, so the second start worked from what was already loaded.
TEST_F(StartTest, ASecondRunReadsNoFile) {
  start();
  store({builtin("builtin://uyap", "org-1", "dc_u")});
  sign_in("person-1", "org-1");
  start();
  EXPECT_FALSE(relay_org().has_value());
}

TEST_F(StartTest, OverlappingStartsLeaveOneRelay) {
  store({builtin("builtin://uyap", "org-1", "dc_u"), builtin("builtin://uyap", "org-2", "dc_v")});
  sign_in("person-1", "org-1");
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    runtime_.spawn([this, &done]() -> boost::asio::awaitable<void> {
      co_await local_mcp_start(state_);
      ++done;
    });
    // The token flips while starts are in flight. The last pass has i = 7, which is odd, so org-1
    // is the organisation left signed in.
    sign_in("person-1", i % 2 ? "org-1" : "org-2");
  }
  ASSERT_TRUE(eventually([&] { return done == 8; }));
  // One more start after the eight have finished settles the slot on the final token, whatever
  // order they ran in.
  start();
  // Every task but the slot's own was stopped and has ended.
  EXPECT_TRUE(eventually([&] {
    // Started minus ended is the number of live tasks: with 5 started and 4 ended, one remains,
    // and it has to be the running one.
    std::lock_guard lock(relays_.mutex);
    return relays_.running == 1 && static_cast<int>(relays_.started.size()) - relays_.ended == 1;
  }));
  EXPECT_EQ(relay_org(), "org-1");
}

// The flag has to be cleared even when there is no task to stop.
TEST_F(StartTest, RelayStopOnAnEmptySlotClearsConnected) {
  set_connected(true);
  relay_stop(*state_);
  EXPECT_TRUE(eventually([&] { return !connected(); }));
}

// Passes if the call returns normally with the slot empty.
TEST_F(StartTest, NudgeWithoutARelayDoesNothing) { relay_nudge(*state_); }

// With no token there is no identity; after sign_in the `sub` and `org_id` put into the token's
// claims come back unchanged.
TEST_F(StartTest, IdentityComesFromTheBearerToken) {
  EXPECT_FALSE(block_on(gateway_current_identity(*gateway_)).has_value());
  sign_in("person-1", "org-1");
  auto identity = block_on(gateway_current_identity(*gateway_));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->sub, "person-1");
  EXPECT_EQ(identity->org_id, "org-1");
}

}  // namespace
}  // namespace tessary::local_mcp
