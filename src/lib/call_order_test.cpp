// The order of a page's calls through the real command table: a call reaches its body in the
// order the page made it, and a stream is registered when its call is accepted, so an
// unsubscribe, a reload or a second subscribe made after it always finds it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async/test_support.hpp"
#include "gateway/gateway_test_support.hpp"
#include "sse/stream_registries.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::lib {
namespace {

using namespace std::chrono_literals;
using gateway::testing::kMainGrant;
using shell::testing::ok;

// Sorted by name, as the access check wants it.
const shell::AclEntry kAcl[] = {
    {"chat_confirm", kMainGrant},
    {"chat_run_replay", kMainGrant},
    {"chat_stream", kMainGrant},
    {"chat_stream_unsubscribe", kMainGrant},
    {"chat_thread_subscribe", kMainGrant},
    {"computer_browser_subscribe", kMainGrant},
    {"computer_browser_unsubscribe", kMainGrant},
    {"computer_stream_subscribe", kMainGrant},
    {"computer_stream_unsubscribe", kMainGrant},
    {"gateway_init", kMainGrant},
    {"gateway_set_auth", kMainGrant},
    {"me_stream_subscribe", kMainGrant},
    {"me_stream_unsubscribe", kMainGrant},
    {"space_stream_subscribe", kMainGrant},
    {"space_stream_unsubscribe", kMainGrant},
    {"thread_stream_subscribe", kMainGrant},
    {"thread_stream_unsubscribe", kMainGrant},
    {"work_stream_subscribe", kMainGrant},
    {"work_stream_unsubscribe", kMainGrant},
};

// Every command that opens a live stream, with its other arguments and its unsubscribe.
struct StreamKind {
  std::string_view subscribe;
  std::string_view unsubscribe;
  std::string_view arguments;  // before "subId"
};
constexpr StreamKind kKinds[] = {
    {"chat_stream", "chat_stream_unsubscribe", R"("body":{"text":"hi","conversationId":"c"},)"},
    {"chat_confirm", "chat_stream_unsubscribe",
     R"("conversationId":"c","confirmId":"k","approve":true,)"},
    {"chat_thread_subscribe", "chat_stream_unsubscribe", R"("agentId":"A","threadId":"t",)"},
    {"chat_run_replay", "chat_stream_unsubscribe", R"("runId":"r",)"},
    {"thread_stream_subscribe", "thread_stream_unsubscribe", R"("threadId":"t",)"},
    {"space_stream_subscribe", "space_stream_unsubscribe", R"("spaceId":"s",)"},
    {"computer_stream_subscribe", "computer_stream_unsubscribe", R"("agentId":"A",)"},
    {"work_stream_subscribe", "work_stream_unsubscribe", ""},
    {"me_stream_subscribe", "me_stream_unsubscribe", ""},
    {"computer_browser_subscribe", "computer_browser_unsubscribe", R"("agentId":"A",)"},
};

// Holds every worker thread of a runtime, so the tasks spawned meanwhile have not run when the
// calls after them arrive.
class WorkersBlock : public shell::testing::Hold {
 public:
  WorkersBlock(async::Runtime& runtime, std::ptrdiff_t workers)
      : Hold(
            [&runtime](std::function<void()> job) {
              boost::asio::post(runtime.executor(), std::move(job));
            },
            workers) {}
};

class CallOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    // The browser view's socket stays open and silent; every other stream is an event stream
    // that stays open with nothing in it.
    test::WebSocketScript silent;
    silent.steps.push_back({.kind = test::WebSocketStep::Kind::kSilence});
    service_->add_route(test::RouteMatch::starts_with("GET", "/v2/agents/A/computer/browser/ws"),
                        std::move(silent));
    service_->add_route(test::RouteMatch::starts_with("", "/"), [](const test::RequestRecord&) {
      test::Reply reply = test::Reply::chunks(200, {{": open\n\n"}});
      reply.headers.push_back({"Content-Type", "text/event-stream"});
      reply.ending = test::Ending::kHang;
      return reply;
    });
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<gateway::testing::GatewayApp>(
        std::move(injection), kAcl, [this](shell::Builder& builder) {
          builder.manage(chat_).manage(thread_).manage(space_).manage(computer_);
          builder.manage(work_).manage(me_).manage(browser_);
          builder.on_page_load([](shell::Webview& webview, const shell::PageLoadEvent& event) {
            if (event.kind == shell::PageLoadEvent::Kind::kStarted) {
              sse::stream_registries_cancel_window(webview.app(), webview.label(), "page load");
            }
          });
        });
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }
  void TearDown() override {
    if (service_) service_->stop();
    app_.reset();
  }

  const sse::StreamRegistry& registry_of(const StreamKind& kind) const {
    const std::string_view name = kind.unsubscribe;
    if (name.starts_with("chat_")) return *chat_;
    if (name.starts_with("thread_")) return *thread_;
    if (name.starts_with("space_")) return *space_;
    if (name.starts_with("computer_stream")) return *computer_;
    if (name.starts_with("work_")) return *work_;
    if (name.starts_with("me_")) return *me_;
    return *browser_;
  }

  // Returns once the main loop has run what was queued on it before.
  void drain_main_loop() {
    std::promise<void> reached;
    std::future<void> done = reached.get_future();
    app_->app().post([&reached] { reached.set_value(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }

  std::future<shell::InvokeResponse> subscribe(const StreamKind& kind, const std::string& id) {
    const std::string args = "{" + std::string(kind.arguments) + R"("subId":")" + id +
                             R"(","onFrame":"__CHANNEL__:)" + std::to_string(++channel_) + "\"}";
    return app_->page("main")->invoke(std::string(kind.subscribe), shell::Payload::json(args));
  }
  std::future<shell::InvokeResponse> unsubscribe(const StreamKind& kind, const std::string& id) {
    return app_->page("main")->invoke(std::string(kind.unsubscribe),
                                      shell::Payload::json(R"({"subId":")" + id + "\"}"));
  }

  std::shared_ptr<sse::ChatStreamRegistry> chat_ = std::make_shared<sse::ChatStreamRegistry>();
  std::shared_ptr<sse::ThreadStreamRegistry> thread_ =
      std::make_shared<sse::ThreadStreamRegistry>();
  std::shared_ptr<sse::SpaceStreamRegistry> space_ = std::make_shared<sse::SpaceStreamRegistry>();
  std::shared_ptr<sse::ComputerStreamRegistry> computer_ =
      std::make_shared<sse::ComputerStreamRegistry>();
  std::shared_ptr<sse::WorkStreamRegistry> work_ = std::make_shared<sse::WorkStreamRegistry>();
  std::shared_ptr<sse::MeStreamRegistry> me_ = std::make_shared<sse::MeStreamRegistry>();
  std::shared_ptr<sse::ComputerBrowserRegistry> browser_ =
      std::make_shared<sse::ComputerBrowserRegistry>();
  std::unique_ptr<test::FakeService> service_;
  std::unique_ptr<gateway::testing::GatewayApp> app_;
  int channel_ = 0;
};

bool answered(std::future<shell::InvokeResponse>& call) {
  return call.wait_for(0s) == std::future_status::ready;
}

// An unsubscribe waits for the main loop; the subscribe after it used to start off the loop
// at once, so the older unsubscribe then ended the new stream.
TEST_F(CallOrder, ASubscribeAfterAnUnsubscribeWaitingForTheLoopKeepsItsStream) {
  for (const StreamKind& kind : kKinds) {
    const std::string id = std::string(kind.subscribe) + "-1";
    auto first = subscribe(kind, id);
    shell::testing::LoopBlock loop(app_->app());
    auto stop = unsubscribe(kind, id);
    auto again = subscribe(kind, id);
    loop.open();
    EXPECT_EQ(shell::testing::await(std::move(stop)), ok("null")) << kind.subscribe;
    EXPECT_TRUE(async::testing::eventually([&] { return answered(first); })) << kind.subscribe;
    drain_main_loop();
    EXPECT_FALSE(answered(again)) << kind.subscribe << " ended the newer stream";
    EXPECT_TRUE(registry_of(kind).contains(id)) << kind.subscribe;
    EXPECT_EQ(shell::testing::await(unsubscribe(kind, id)), ok("null"));
    EXPECT_TRUE(async::testing::eventually([&] { return answered(again); })) << kind.subscribe;
  }
}

// Subscriptions used to be registered only when their task first ran: a stop, a reload or a
// second subscribe that came first found nothing.
TEST_F(CallOrder, AStreamIsRegisteredWhenItsCallIsAcceptedBeforeItsTaskRuns) {
  for (const StreamKind& kind : kKinds) {
    const std::string id = std::string(kind.subscribe) + "-2";
    WorkersBlock workers(app_->runtime(), 2);
    auto stopped = subscribe(kind, id);
    EXPECT_TRUE(registry_of(kind).contains(id)) << kind.subscribe;
    auto stop = unsubscribe(kind, id);
    auto older = subscribe(kind, id);
    auto newer = subscribe(kind, id);
    EXPECT_EQ(shell::testing::await(std::move(stop)), ok("null"));
    workers.open();
    EXPECT_TRUE(async::testing::eventually([&] { return answered(stopped) && answered(older); }))
        << kind.subscribe;
    EXPECT_FALSE(answered(newer)) << kind.subscribe;
    app_->page("main")->reload();
    EXPECT_TRUE(async::testing::eventually([&] { return answered(newer); })) << kind.subscribe;
    EXPECT_FALSE(registry_of(kind).contains(id));
    // The new page's next call waits behind the reload's handlers on the main loop.
    drain_main_loop();
  }
}

// Rounds of random subscribes, unsubscribes and re-subscribes of every stream kind, with the
// main loop and the runtime's workers held and released in either order: whatever the last call
// for an id was decides whether a stream runs under it.
TEST_F(CallOrder, NoStreamRunsThatTheLastCallStoppedWhateverTheLoopsAreDoing) {
  struct Followed {
    const StreamKind* kind;
    std::string id;
    std::vector<std::future<shell::InvokeResponse>> subscribes;
    bool running = false;  // whether the last call for the id was a subscribe
  };
  std::vector<Followed> ids;
  for (const StreamKind& kind : kKinds) {
    for (const char* suffix : {"-a", "-b"}) {
      ids.push_back({&kind, std::string(kind.subscribe) + suffix, {}, false});
    }
  }
  std::mt19937 random(20261217);
  for (int round = 0; round < 6; ++round) {
    shell::testing::LoopBlock loop(app_->app());
    WorkersBlock workers(app_->runtime(), 2);
    std::vector<std::future<shell::InvokeResponse>> unsubscribes;
    for (int step = 0; step < 80; ++step) {
      Followed& followed = ids[random() % ids.size()];
      if (random() % 2 == 0) {
        followed.subscribes.push_back(subscribe(*followed.kind, followed.id));
        followed.running = true;
      } else {
        unsubscribes.push_back(unsubscribe(*followed.kind, followed.id));
        followed.running = false;
      }
    }
    if (random() % 2 == 0) {
      loop.open();
      workers.open();
    } else {
      workers.open();
      loop.open();
    }
    for (auto& stop : unsubscribes) EXPECT_EQ(shell::testing::await(std::move(stop)), ok("null"));
    for (Followed& followed : ids) {
      const std::size_t ended = followed.subscribes.size() - (followed.running ? 1 : 0);
      EXPECT_TRUE(async::testing::eventually([&] {
        for (std::size_t i = 0; i < ended; ++i) {
          if (!answered(followed.subscribes[i])) return false;
        }
        return true;
      })) << "round "
          << round << ": a stopped or replaced stream of " << followed.id << " still runs";
    }
    drain_main_loop();
    for (Followed& followed : ids) {
      if (!followed.running) {
        EXPECT_FALSE(registry_of(*followed.kind).contains(followed.id)) << followed.id;
        continue;
      }
      EXPECT_FALSE(answered(followed.subscribes.back()))
          << "round " << round << ": the last stream of " << followed.id << " was ended";
      EXPECT_TRUE(registry_of(*followed.kind).contains(followed.id)) << followed.id;
    }
  }
  for (Followed& followed : ids) {
    if (followed.running) unsubscribe(*followed.kind, followed.id).wait();
  }
  for (Followed& followed : ids) {
    for (auto& call : followed.subscribes) {
      EXPECT_TRUE(async::testing::eventually([&] { return answered(call); })) << followed.id;
    }
  }
}

}  // namespace
}  // namespace tessary::lib
