/*
 * Runs relay_session against a scripted socket and a clock the tests move by hand, then checks the
 * frames it writes and how it ends. The fixture spawns the session on runtime_; start() returns
 * once the hello is out, deliver() feeds frames in and advance() moves time on. The coroutine
 * stores its result in end_ under end_mutex_, and the test thread polls it through end() and
 * wait_end(). Session and test run concurrently, so effects are awaited with eventually() before
 * dependent checks are made.
 */
#include "local_mcp/relay/session.hpp"

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/cancel.hpp"
#include "base/async/task_handle.hpp"
#include "base/text/base64.hpp"
#include "local_mcp/relay/forward.hpp"
#include "local_mcp/relay/relay_test_support.hpp"
#include "local_mcp/store.hpp"
#include "support/log_capture.hpp"

namespace tessary::local_mcp::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::SocketHandle;
using End = RelaySessionEnd;
namespace ws = net::websocket;

// Compared as a whole text, so key order counts. "dev-1" is the device id start() passes in, and
// connections is empty because the test that compares it sets no records.
const std::string kHello =
    R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[],"app":{"version":"0.1.674"}})";

// Builds a registered record that starts offline, so a later move to online or ready is visible.
// The token derives from the connection: "c_u" gives "t_c_u", which the nudge test expects in its
// frame.
ServerRecord builtin(std::string id, std::string url, std::string connection) {
  ServerRecord record;
  record.id = std::move(id);
  record.name = record.id;
  record.url = std::move(url);
  record.transport = ServerTransport::kBuiltIn;
  record.connection_id = connection;
  record.relay_token = "t_" + connection;
  record.human_id = "person-1";
  record.org_id = "org-1";
  record.status = ServerStatus::kOffline;
  return record;
}

class SessionTest : public testing::RelayFixture {
 protected:
  SessionTest() { state_->computer_link_set(link_); }
  // The session coroutine uses socket_, end_ and end_mutex_, so it has to finish before those
  // members are destroyed. Cancelling stop_ asks it to end, and the wait holds destruction back
  // until it has.
  ~SessionTest() override {
    stop_.cancel();
    if (task_) {
      EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
    }
  }

  // Starts the session and waits for its hello.
  void start() {
    task_ = async::TaskHandle::spawn(runtime_, [this]() -> boost::asio::awaitable<void> {
      auto owned = socket_.make();
      End end = co_await relay_session(services_, *owned, context_, "dev-1");
      std::lock_guard lock(end_mutex_);
      end_ = std::move(end);
    });
    ASSERT_TRUE(eventually([&] { return !socket_.written().empty(); }));
  }
  std::optional<End> end() {
    std::lock_guard lock(end_mutex_);
    return end_;
  }
  // After a timeout this returns a default End, which equals a plain kStopped result; the
  // EXPECT_TRUE is what makes the test fail in that case.
  End wait_end() {
    EXPECT_TRUE(eventually([&] { return end().has_value(); }));
    return end().value_or(End{});
  }
  // Waits until the session waits for its next tick (or has ended).
  void settle() {
    // An ended session has no sleep left to wait for, hence the second condition.
    ASSERT_TRUE(eventually([&] { return clock_.pending_sleeps() == 1 || end().has_value(); }));
  }
  // Moves the clock on in 1 s steps, letting the session see each one.
  void advance(std::chrono::seconds total) {
    // A single large step would give the session one late tick, and a gap of 60 s counts as a wake
    // from sleep. Settling before each step ensures the next sleep is registered; one begun after
    // the step would be measured from the later time and shift the ticks.
    for (std::chrono::seconds done{0}; done < total; done += 1s) {
      settle();
      clock_.advance(1s);
      clock_.wait_woken();
    }
    settle();
  }
  // Pushes a frame and waits until the session's reader has taken it.
  void deliver(std::string text) {
    // Taken before the push, since a fast reader could otherwise raise the count first and the
    // wait would fail. A frame that was taken may not be handled yet, so callers still wait for
    // its effect.
    const int reads = socket_.shared->reads.load();
    socket_.push_text(std::move(text));
    ASSERT_TRUE(eventually([&] { return socket_.shared->reads.load() > reads; }));
  }

  std::shared_ptr<local_mcp::testing::RecordingLink> link_ =
      std::make_shared<local_mcp::testing::RecordingLink>();
  SocketHandle socket_;
  std::optional<async::TaskHandle> task_;
  std::mutex end_mutex_;
  std::optional<End> end_;
};

// Reads the resident set size from Linux's procfs. From "VmRSS:   5120 kB", substr(6) drops the
// label and stoul skips the blanks and stops at the unit, giving 5120. The result is 0 where the
// file or the line is missing.
std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// With every permit taken, a relay that keeps sending big requests gets refusals beyond the
// waiting forwards instead of a task (and its body) kept for each: memory stays bounded.
TEST_F(SessionTest, RequestsBeyondTheWaitingForwardsAreRefusedAtOnce) {
  // Cancelling release wakes all the signer calls together; until then each stays suspended and
  // keeps its forward permit.
  auto [release, released] = async::make_cancel_signal();
  std::atomic<int> at_signer{0};
  services_->esign = [&at_signer, released](const uyap::SignerRequest&)
      -> boost::asio::awaitable<std::expected<uyap::SignerReply, std::string>> {
    ++at_signer;
    co_await released.wait();
    co_return uyap::SignerReply{200, "[]"};
  };
  set_records({builtin("u", "builtin://uyap", "c_u")});
  start();
  auto listing = [](int n) {
    return R"({"type":"http_request","requestId":"l)" + std::to_string(n) +
           R"(","connectionId":"c_u","method":"POST","body":")" +
           text::base64_encode(
               R"({"jsonrpc":"2.0","id":1,"method":"tessary/esign_forward","params":{"op":"certificates"}})") +
           R"("})";
  };
  for (int n = 0; n < 16; ++n) deliver(listing(n));
  // The permits must all be taken before the big requests arrive, or some of those would be
  // forwarded instead of having to wait.
  ASSERT_TRUE(eventually([&] { return at_signer.load() == 16; }));

  // Measured while the 16 listings are already held, so their cost is not charged to the big
  // requests.
  const std::size_t before = resident_kib();
  // 760 * 1024 = 778,240 spaces become 1,037,656 base64 characters, just under 1 MiB per frame.
  const std::string padding = text::base64_encode(std::string(760 * 1024, ' '));
  for (int n = 0; n < 200; ++n) {
    deliver(R"({"type":"http_request","requestId":"b)" + std::to_string(n) +
            R"(","connectionId":"c_u","method":"POST","body":")" + padding + R"("})");
  }
  // Starts with the quote that closes the request id, so the frame built for b1 below cannot match
  // the one for b10.
  const std::string busy =
      R"(","code":"upstream_error","message":"too many relayed requests are waiting"})";
  auto refused = [&] {
    std::size_t n = 0;
    for (const std::string& text : socket_.written()) n += text.find(busy) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refused() == 200 - kForwardWaitingLimit; }));
  // The first ones beyond the permits wait; the rest are refused, in order.
  for (int n = 0; n < 200; ++n) {
    const std::string frame =
        R"({"type":"http_error","v":1,"requestId":"b)" + std::to_string(n) + busy;
    EXPECT_EQ(socket_.count(frame), n < int(kForwardWaitingLimit) ? 0u : 1u) << n;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Two hundred bodies of 1 MiB held would be 200 MiB and more.
  EXPECT_LT(resident_kib(), before + 120 * 1024);
#endif
  (void)before;

  // The waiting ones are served once permits come free.
  release.cancel();
  // The 16 listings and the waiting requests each finish with http_end; the refused ones got
  // http_error instead.
  ASSERT_TRUE(eventually([&] {
    std::size_t ends = 0;
    for (const std::string& text : socket_.written())
      ends += text.find(R"("type":"http_end")") != std::string::npos;
    return ends == 16 + kForwardWaitingLimit;
  }));
}

// Ticks come every 5 s, so the first ping goes out at 5 s and the following ones 20 s apart: 25,
// 45 and 65 within the 70 s run.
TEST_F(SessionTest, PingsAtFiveSecondsThenEveryTwentyWhileAnswered) {
  socket_.shared->answer_pings = true;
  start();
  EXPECT_EQ(socket_.written(), std::vector<std::string>{kHello});
  std::vector<int> ping_times;
  for (int t = 1; t <= 70; ++t) {
    const std::size_t before = socket_.count(kKeepalivePing);
    advance(1s);
    if (socket_.count(kKeepalivePing) > before) {
      ping_times.push_back(t);
      // The pong has to be read before time moves on, or the ping could pass its 15 s limit and
      // count as missed.
      ASSERT_TRUE(
          eventually([&] { return socket_.shared->reads.load() >= 1 + int(ping_times.size()); }));
    }
  }
  EXPECT_EQ(ping_times, (std::vector<int>{5, 25, 45, 65}));
  EXPECT_FALSE(end().has_value());
}

// The ping sent at 5 s is overdue at 20 s and the one sent at 25 s at 40 s. That second miss in a
// row reaches kMissedPongsLimit, so the session is still open at 39 s and ends one step later.
TEST_F(SessionTest, TwoUnansweredPingsEndTheSessionAtFortySeconds) {
  start();
  advance(39s);
  EXPECT_EQ(socket_.count(kKeepalivePing), 2u);  // at 5 s and at 25 s
  EXPECT_FALSE(end().has_value());
  advance(1s);
  EXPECT_EQ(wait_end(), (End{End::Kind::kReconnecting, "no pong to 2 consecutive pings"}));
  EXPECT_EQ(socket_.closes(), 1);
}

TEST_F(SessionTest, AMinuteBetweenTicksMeansTheComputerSlept) {
  start();
  advance(5s);
  // Deliberately one jump instead of advance(): the last tick ran at 5 s and the next runs at 65
  // s, a gap of exactly kSleepGapSecs. The ping from 5 s is overdue too, but one miss alone stays
  // below the limit.
  clock_.advance(60s);
  clock_.wait_woken();
  EXPECT_EQ(wait_end(), (End{End::Kind::kReconnecting, "clock jumped (wake from sleep)"}));
}

// A close code, or none for a frame without one, and the end it must lead to. Without a code the
// reason is left out of the text as well.
struct CloseCase {
  std::optional<std::uint16_t> code;
  End end;
};

TEST_F(SessionTest, CloseFramesEndTheSessionAndOnly4002Reconnects) {
  for (const CloseCase& c : {CloseCase{4002, {End::Kind::kReconnecting, "close 4002: moving"}},
                             CloseCase{1000, {End::Kind::kEnded, "close 1000: moving"}},
                             CloseCase{std::nullopt, {End::Kind::kEnded, "close"}}}) {
    // Each case needs an unused socket and an empty end_; otherwise start() would see the previous
    // hello and wait_end() would return the previous result.
    socket_ = SocketHandle{};
    {
      std::lock_guard lock(end_mutex_);
      end_.reset();
    }
    start();
    socket_.push_close(c.code, "moving");
    EXPECT_EQ(wait_end(), c.end);
    // end_ is set just before the coroutine returns, so the task may still be running here. It
    // must be finished before the next start() replaces task_.
    EXPECT_TRUE(eventually([&] { return task_->is_finished(); }));
  }
}

TEST_F(SessionTest, ReadFailuresAndTheStreamsEndEndTheSession) {
  start();
  // Unlike missed pongs or close code 4002, a transport error gives kEnded, not kReconnecting.
  socket_.push(std::unexpected(ws::Error{ws::ErrorKind::kTransport, "message too big"}));
  EXPECT_EQ(wait_end(), (End{End::Kind::kEnded, "socket error: message too big"}));
}

TEST_F(SessionTest, AnUnreadableTextIsLoggedAndTheSessionGoesOn) {
  test::LogCapture capture({std::string(kRelayLogTarget)});
  start();
  deliver(R"({"type":"teleport"})");
  // Serves as a marker: its pong shows that the session is past the bad frame and still answering.
  deliver(R"({"type":"ping"})");
  ASSERT_TRUE(eventually([&] { return socket_.count(R"({"type":"pong","v":1})") == 1; }));
  ASSERT_EQ(capture.lines().size(), 1u);
  // Matches just the start of the line, which leaves the rest of the parser's message free to
  // change.
  EXPECT_EQ(capture.lines()[0].rfind("WARN app_lib::local_mcp::relay: relay: unreadable frame "
                                     "(unknown variant `teleport`",
                                     0),
            0u)
      << capture.lines()[0];
  EXPECT_FALSE(end().has_value());
}

// Both c_u and c_b are hosted, yet "broken" keeps kError because that status is not one
// connectivity may replace, and "far" stays offline because it belongs to org-2.
TEST_F(SessionTest, HelloAckConfirmsAndSetsOnlyStatusesThatMayChange) {
  ServerRecord broken = builtin("broken", "builtin://uyap", "c_b");
  broken.status = ServerStatus::kError;
  ServerRecord other_org = builtin("far", "builtin://uyap", "c_f");
  other_org.org_id = "org-2";
  set_records({builtin("u", "builtin://uyap", "c_u"), broken, other_org});
  test::LogCapture capture({std::string(kRelayLogTarget)});
  start();
  deliver(R"({"type":"hello_ack","hosted":["c_u","c_b"]})");
  // Waiting for the first record matters: before the ack is handled, the two checks below would
  // pass without proving anything.
  ASSERT_TRUE(eventually([&] { return records()[0].status == ServerStatus::kOnline; }));
  EXPECT_EQ(records()[1].status, ServerStatus::kError);
  EXPECT_EQ(records()[2].status, ServerStatus::kOffline);
  EXPECT_TRUE(block_on([](RelayConnected& connected) -> boost::asio::awaitable<bool> {
    auto guard = co_await connected.mutex.lock();
    co_return connected.value;
  }(*context_.connected)));
  // The 2 counts the ids in the frame, not the records whose status changed, which is one here.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO app_lib::local_mcp::relay: relay: "
                                                      "hello_ack, 2 hosted connection(s)"});
}

TEST_F(SessionTest, RevokingTheComputerConnectionResetsApprovalsButUyapsDoesNot) {
  set_records({builtin("lm_builtin_uyap", "builtin://uyap", "c_u"),
               builtin("lm_builtin_computer", "builtin://computer", "c_c")});
  start();
  deliver(R"({"type":"connection_revoked","connectionId":"c_u"})");
  ASSERT_TRUE(eventually([&] { return !records()[0].connection_id; }));
  EXPECT_TRUE(link_->calls().empty());
  const ServerRecord uyap = records()[0];
  EXPECT_EQ(uyap.status, ServerStatus::kReady);
  EXPECT_EQ(uyap.last_error, "Disconnected from Tessary on another device");
  EXPECT_FALSE(uyap.relay_token || uyap.org_id);

  deliver(R"({"type":"connection_revoked","connectionId":"c_c"})");
  ASSERT_TRUE(eventually([&] { return link_->calls().size() == 2; }));
  // The order is part of the check: the approvals are reset before the session is ended.
  EXPECT_EQ(link_->calls(), (std::vector<std::string>{"reset", "end_session"}));
  EXPECT_FALSE(records()[1].connection_id);
}

TEST_F(SessionTest, ANudgeResendsTheConnectionsAndAStopEndsAtOnce) {
  set_records({builtin("u", "builtin://uyap", "c_u")});
  // Uses the same person and organisation that builtin() writes into the record, so the record
  // belongs to the signed-in account.
  sign_in("person-1", "org-1");
  start();
  nudge_->bump();
  ASSERT_TRUE(eventually([&] { return socket_.written().size() == 2; }));
  EXPECT_EQ(socket_.written()[1],
            R"({"type":"connections_update","v":1,"connections":[{"connectionId":"c_u",)"
            R"("token":"t_c_u"}]})");
  stop_.cancel();
  EXPECT_EQ(wait_end(), (End{End::Kind::kStopped, {}}));
  EXPECT_EQ(socket_.closes(), 1);
}

TEST_F(SessionTest, AHelloThatCannotBeWrittenEndsTheSession) {
  socket_.shared->fail_writes = "broken pipe";
  // Spawned by hand because start() waits for a written frame, and here no write succeeds.
  task_ = async::TaskHandle::spawn(runtime_, [this]() -> boost::asio::awaitable<void> {
    auto owned = socket_.make();
    End end = co_await relay_session(services_, *owned, context_, "dev-1");
    std::lock_guard lock(end_mutex_);
    end_ = std::move(end);
  });
  EXPECT_EQ(wait_end(), (End{End::Kind::kEnded, "hello send failed: broken pipe"}));
}

// A computer link whose calls never finish and that notes when a call's coroutine is destroyed.
class HangingLink : public local_mcp::testing::RecordingLink {
 public:
  std::atomic<int> started{0};
  std::atomic<int> destroyed{0};
  boost::asio::awaitable<ComputerToolOutcome> tools_call(json::Value,
                                                         ComputerCallIdentity) override {
    // Its destructor runs whichever way the coroutine frame goes. As the wait below never
    // completes, a count in destroyed means the call was torn down while suspended.
    struct Guard {
      std::atomic<int>& count;
      ~Guard() { ++count; }
    } guard{destroyed};
    ++started;
    // Nothing cancels sender, so the wait stays pending; holding it as a local keeps it alive as
    // long as the call.
    auto [sender, receiver] = async::make_cancel_signal();
    co_await receiver.wait();
    co_return ComputerToolOutcome{};
  }
};

TEST_F(SessionTest, ACancelMidCallDestroysTheCallAndSendsOnlyCancelled) {
  auto hanging = std::make_shared<HangingLink>();
  state_->computer_link_set(hanging);
  // The request must carry the link's current MCP session id, so a new one is made here and sent
  // in its headers below.
  const std::string session = hanging->mcp_session().renew();
  set_records({builtin("lm_builtin_computer", "builtin://computer", "c_c")});
  start();
  const std::string body = text::base64_encode(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"snapshot"}})");
  deliver(R"({"type":"http_request","requestId":"r1","connectionId":"c_c","method":"POST",)"
          R"("headers":[["mcp-session-id",")" +
          session + R"("]],"body":")" + body + R"("})");
  ASSERT_TRUE(eventually([&] { return hanging->started.load() == 1; }));
  deliver(R"({"type":"cancel","requestId":"r1"})");
  ASSERT_TRUE(eventually([&] { return hanging->destroyed.load() == 1; }));
  // Two frames are the hello and the error, so the cancelled call sent no response of its own.
  ASSERT_TRUE(eventually([&] { return socket_.written().size() == 2; }));
  EXPECT_EQ(socket_.written()[1],
            R"({"type":"http_error","v":1,"requestId":"r1","code":"cancelled",)"
            R"("message":"cancelled by relay"})");
  // A second cancel for the same id finds nothing and sends nothing.
  deliver(R"({"type":"cancel","requestId":"r1"})");
  // Handled after the cancel, so a pong as the third frame shows that the repeated cancel wrote
  // nothing.
  deliver(R"({"type":"ping"})");
  ASSERT_TRUE(eventually([&] { return socket_.written().size() == 3; }));
  EXPECT_EQ(socket_.written()[2], R"({"type":"pong","v":1})");
}

}  // namespace
}  // namespace tessary::local_mcp::relay
