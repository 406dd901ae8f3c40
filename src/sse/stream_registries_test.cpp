/*
 * Tests cancelling by window and sending frames against a test application. The cancel tests
 * subscribe directly on registries they share with the application, then check the cancel signals,
 * the log lines and the order in which waiting coroutines resume. The frame test compares the text
 * that reaches the page with the exact JSON expected, then reloads the page to see the send fail.
 */
#include "sse/stream_registries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "shell/test_app.hpp"

namespace tessary::sse {
namespace {

// Keeps each log record as "target: message" so a test can compare whole lines. The mutex guards
// the list, and lines() returns a copy, so the caller reads it without holding the lock.
class CaptureSink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(record.target) + ": " + std::string(record.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(StreamRegistries, CancelAWindowsSubscriptionsInEveryManagedRegistryAndLogOnce) {
  auto chat = std::make_shared<ChatStreamRegistry>();
  auto me = std::make_shared<MeStreamRegistry>();
  shell::Builder builder;
  builder.manage(chat).manage(me);
  shell::testing::TestApp app(std::move(builder));
  app.start();

  auto a = chat->subscribe("a", "main");
  auto b = chat->subscribe("b", "main");
  auto c = me->subscribe("c", "main");
  // Same registry as "a" and "b" but another window, so it shows that the label limits what is
  // cancelled.
  auto d = chat->subscribe("d", "source");
  auto sink = std::make_shared<CaptureSink>();
  const log::SinkHandle handle = log::add_sink(sink);

  stream_registries_cancel_window(app.app(), "main", "page load");
  EXPECT_TRUE(a.cancel.is_cancelled() && b.cancel.is_cancelled() && c.cancel.is_cancelled());
  EXPECT_FALSE(d.cancel.is_cancelled());
  EXPECT_TRUE(chat->contains("d"));
  // The first call left nothing of "main" to cancel, so this one has a total of 0 and adds no
  // line. The single line expected below counts two chat subscriptions and one of me; the other
  // five kinds are not managed here.
  stream_registries_cancel_window(app.app(), "main", "window closed");
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "app_lib::sse: page load in main: cancelled 3 stream subscriptions"}));
}

// The seven registries are cancelled one after another in a fixed order; the waiters of all
// seven resume on one thread in the order their signals were cancelled.
TEST(StreamRegistries, CancelAWindowInTheOrderMeWorkThreadSpaceChatComputerBrowser) {
  auto me = std::make_shared<MeStreamRegistry>();
  auto work = std::make_shared<WorkStreamRegistry>();
  auto thread = std::make_shared<ThreadStreamRegistry>();
  auto space = std::make_shared<SpaceStreamRegistry>();
  auto chat = std::make_shared<ChatStreamRegistry>();
  auto computer = std::make_shared<ComputerStreamRegistry>();
  auto browser = std::make_shared<ComputerBrowserRegistry>();
  shell::Builder builder;
  // Managed in another order than the cancels run, so the order cannot come from the map.
  builder.manage(browser).manage(chat).manage(me).manage(computer).manage(space).manage(work);
  builder.manage(thread);
  shell::testing::TestApp app(std::move(builder));
  app.start();

  // A waiter records its registry's position in this list, so cancelling in the expected order
  // gives 0 to 6.
  const std::vector<StreamRegistry*> in_order = {
      me.get(), work.get(), thread.get(), space.get(), chat.get(), computer.get(), browser.get()};
  boost::asio::io_context resumed;
  std::vector<std::size_t> order;
  std::vector<StreamSubscription> subscriptions;
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    // Subscribed and awaited in reverse, so neither can give the expected order either.
    const std::size_t n = in_order.size() - 1 - i;
    subscriptions.push_back(in_order[n]->subscribe("s", "main"));
    boost::asio::co_spawn(
        resumed,
        [cancel = subscriptions.back().cancel, n, &order]() -> boost::asio::awaitable<void> {
          co_await cancel.wait();
          order.push_back(n);
        },
        boost::asio::detached);
  }
  // Runs each coroutine up to its wait. The empty list then proves that none got past it before
  // the cancel.
  resumed.poll();
  ASSERT_TRUE(order.empty());
  stream_registries_cancel_window(app.app(), "main", "window closed");
  // The waiters resume here, on the test's own thread, so `order` needs no lock.
  resumed.poll();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(ChannelFrameSend, WritesTypeThenDataUnchangedAsOneJsonMessage) {
  shell::testing::TestApp app{shell::Builder{}};
  app.start();
  const auto webview = app.app().get_webview("main");
  ASSERT_TRUE(webview);
  const shell::Channel channel(*webview, 3);
  // The repeated key, the exponent, the escape and the negative zero are details that parsing and
  // writing again could change, so an exact match shows the text was passed through as it stood.
  const auto data = json::RawValue::read(R"({"z":1E5,"a":"\n","z":-0})");
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(channel_frame_send(channel, "frame", *data));
  const auto messages = app.page("main")->channel_messages(3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json_text, R"({"type":"frame","data":{"z":1E5,"a":"\n","z":-0}})");
  // The channel was made for the page as it was before the reload, so the same send that succeeded
  // above now has to return an error.
  app.page("main")->reload();
  app.idle();
  EXPECT_FALSE(channel_frame_send(channel, "frame", *data));
}

}  // namespace
}  // namespace tessary::sse
