/*
 * Sets up feed commands against a local fake service, with their frames, requests and log lines
 * open to inspection. A test queues canned replies with serve and signs in, then either spawns a
 * feed coroutine and drives its back-offs on a manual clock, or goes through invoke as a page
 * would. The reply helpers choose how a body ends, which decides whether the loop stays in its
 * read, reconnects, or gives up on an oversized event. The fixture holds the registries that it
 * also hands to the app.
 */
#pragma once

// Test-only: the feed commands against a TLS fake service, run on a test's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/test_support.hpp"
#include "gateway/gateway_test_support.hpp"
#include "sse/feed_loop.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/stream_registries.hpp"
#include "support/fake_service/sse_event.hpp"
#include "support/log_capture.hpp"

namespace tessary::sse::testing {

using namespace std::chrono_literals;
using shell::testing::err;
using shell::testing::ok;

// Sorted by name, as the access check wants it.
inline const shell::AclEntry kFeedAcl[] = {
    {"computer_stream_subscribe", gateway::testing::kMainGrant},
    {"computer_stream_unsubscribe", gateway::testing::kMainGrant},
    {"gateway_init", gateway::testing::kMainGrant},
    {"gateway_set_auth", gateway::testing::kMainGrant},
    {"me_stream_subscribe", gateway::testing::kMainGrant},
    {"me_stream_unsubscribe", gateway::testing::kMainGrant},
    {"space_stream_subscribe", gateway::testing::kMainGrant},
    {"space_stream_unsubscribe", gateway::testing::kMainGrant},
    {"thread_stream_subscribe", gateway::testing::kMainGrant},
    {"thread_stream_unsubscribe", gateway::testing::kMainGrant},
    {"work_stream_subscribe", gateway::testing::kMainGrant},
    {"work_stream_unsubscribe", gateway::testing::kMainGrant},
};

// The ending matters as much as the events: after the same events the loop either waits for more
// bytes or sees the body finish and moves on to its back-off.
inline test::Reply sse_reply(std::string events, test::Ending ending) {
  test::Reply reply = test::Reply::chunks(200, {{std::move(events)}});
  reply.headers.push_back({"Content-Type", "text/event-stream"});
  reply.ending = ending;
  return reply;
}
// The events, then the stream stays open.
inline test::Reply held(std::string events) {
  return sse_reply(std::move(events), test::Ending::kHang);
}
// The events, then a clean end of the body.
inline test::Reply ended(std::string events) {
  return sse_reply(std::move(events), test::Ending::kKeepAlive);
}
// More than the receive buffer holds without a complete event.
inline test::Reply oversized(std::string events = {}) {
  // The tail alone is one byte over kSseMaxPending, so it overflows whatever `events` come before
  // it.
  return ended(std::move(events) + std::string(kSseMaxPending + 1, 'x'));
}
inline test::Reply status(int code, std::vector<test::Header> headers = {}) {
  test::Reply reply = test::Reply::text(code, "no");
  // Replaces the header list instead of adding to it, so a test that wants a back-off hint passes
  // that header here.
  reply.headers = std::move(headers);
  return reply;
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    // A fatal failure here skips the test body and leaves app_ null. TearDown still runs, which is
    // why it checks service_ first.
    ASSERT_NE(service_, nullptr);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<gateway::testing::GatewayApp>(std::move(injection), kFeedAcl,
                                                          [this](shell::Builder& builder) {
                                                            builder.manage(thread_registry_);
                                                            builder.manage(space_registry_);
                                                            builder.manage(computer_registry_);
                                                            builder.manage(work_registry_);
                                                            builder.manage(me_registry_);
                                                          });
  }
  void TearDown() override {
    if (service_) service_->stop();
    app_.reset();
  }
  // Kept out of SetUp, so a test can also run a feed before there is a token. A failed assertion
  // returns from this helper only; the calling test carries on.
  void sign_in() {
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }

  // The GETs of `path` get `replies` in turn, the last one again and again.
  void serve(std::string path, std::vector<test::Reply> replies) {
    // Shared with the route's handler, which goes on using it after serve has returned.
    auto script = std::make_shared<Script>();
    script->replies = std::move(replies);
    service_->add_route(
        test::RouteMatch::exact("GET", std::move(path)), [script](const test::RequestRecord&) {
          std::lock_guard lock(script->mutex);
          // With three replies, requests 1 to 5 get indexes 0, 1, 2, 2 and 2. `replies` must not
          // be empty, because size() - 1 would wrap around and the index would be out of range.
          const std::size_t n = std::min(script->next++, script->replies.size() - 1);
          return script->replies[n];
        });
  }

  // The id is the one that frames and frames_reach read back, and all three default to 1.
  shell::Channel channel(std::uint64_t id = 1) {
    auto webview = app_->app().get_webview("main");
    EXPECT_TRUE(webview);
    return shell::Channel(*webview, id);
  }
  // Runs a coroutine on a strand of its own, without going through a command. An exception thrown
  // in it comes out of the future's get.
  template <typename Run>
  std::future<shell::Outcome> spawn(Run run) {
    return boost::asio::co_spawn(app_->runtime().make_strand(), std::move(run),
                                 boost::asio::use_future);
  }
  // Takes the path of a page's call, so `command` has to be granted in kFeedAcl; `args` is JSON
  // text.
  std::future<shell::InvokeResponse> invoke(std::string command, std::string args) {
    return app_->page("main")->invoke(std::move(command), shell::Payload::json(std::move(args)));
  }

  // Waits for `result`, moving `clock` past each back-off as soon as one waits.
  static std::string drive(async::ManualClock& clock, std::future<shell::Outcome>& result) {
    // 6000 turns of 10 ms limit the wait to about a minute of real time, so a feed that never ends
    // gives "still running" instead of hanging the test.
    for (int i = 0; i < 6000; ++i) {
      if (result.wait_for(10ms) == std::future_status::ready) {
        shell::Outcome outcome = result.get();
        return outcome ? outcome->json_text : "error: " + outcome.error();
      }
      // The clock moves only while something sleeps on it. A 61 s step during an open connection
      // would pass kFeedBackoffReset, 30 s, and start the back-off over.
      if (clock.pending_sleeps() > 0) clock.advance(61s);
    }
    return "still running";
  }
  // For a feed that ends without its clock being moved. Like drive, it takes the value out of the
  // future, so a future that has given its outcome must not be passed again.
  static std::string outcome_text(std::future<shell::Outcome>& result) {
    if (result.wait_for(20s) != std::future_status::ready) return "still running";
    shell::Outcome outcome = result.get();
    return outcome ? outcome->json_text : "error: " + outcome.error();
  }

  std::vector<std::string> frames(int id = 1) {
    std::vector<std::string> out;
    for (const auto& message : app_->page("main")->channel_messages(id))
      out.push_back(message.json_text);
    return out;
  }
  bool frames_reach(std::size_t count, int id = 1) {
    // Polls until at least `count` frames are there. Extra frames also satisfy it, so a test that
    // needs an exact number compares frames afterwards.
    return async::testing::eventually([&] { return frames(id).size() >= count; });
  }
  std::vector<test::RequestRecord> requests_to(std::string_view target) const {
    std::vector<test::RequestRecord> out;
    for (auto& record : service_->requests()) {
      // Compares the whole target, so a query string has to be part of the argument.
      if (record.target == target) out.push_back(record);
    }
    return out;
  }
  // Whether a Warn line of the feeds says exactly `message`.
  bool warned(std::string_view message) const {
    // The loop starts its warnings with the dialect's label, so `message` must include it, as in
    // "thread_stream_subscribe: http 404".
    const std::string line = "WARN " + std::string(kFeedLogTarget) + ": " + std::string(message);
    for (const std::string& seen : log_.lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  // The replies of one route and the position of the next. The mutex covers both, so handler calls
  // that overlap do not take the same turn.
  struct Script {
    std::mutex mutex;
    std::vector<test::Reply> replies;
    std::size_t next = 0;
  };

  std::shared_ptr<ThreadStreamRegistry> thread_registry_ = std::make_shared<ThreadStreamRegistry>();
  std::shared_ptr<SpaceStreamRegistry> space_registry_ = std::make_shared<SpaceStreamRegistry>();
  std::shared_ptr<ComputerStreamRegistry> computer_registry_ =
      std::make_shared<ComputerStreamRegistry>();
  std::shared_ptr<WorkStreamRegistry> work_registry_ = std::make_shared<WorkStreamRegistry>();
  std::shared_ptr<MeStreamRegistry> me_registry_ = std::make_shared<MeStreamRegistry>();
  test::LogCapture log_{{std::string(kFeedLogTarget)}};
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
};

}  // namespace tessary::sse::testing
