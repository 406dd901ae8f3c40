/*
 * Registers one view in a real registry, runs the commands against it, and reads the results from
 * the queue and acknowledgement state that the fixture shares with the registry.
 */
#include "computer_browser_ws/browser_commands.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "base/async/test_support.hpp"

namespace tessary::computer_browser_ws {
namespace {

struct Fixture {
  std::shared_ptr<sse::ComputerBrowserRegistry> registry =
      std::make_shared<sse::ComputerBrowserRegistry>();
  std::shared_ptr<sse::BrowserInputQueue> queue = std::make_shared<sse::BrowserInputQueue>();
  std::shared_ptr<sse::BrowserAckState> ack = std::make_shared<sse::BrowserAckState>();
  std::optional<sse::BrowserInputSender> sender{sse::BrowserInputSender(queue)};
  // The view is known as "v"; other ids stand for unknown views.
  Fixture() { registry->browser_insert("v", *sender, ack); }
};

// Of three messages only the first is queued: 8001 bytes is over the limit and "other" is not
// registered, so the second pop finds nothing.
TEST(ComputerBrowserSend, QueuesUpTo8000BytesForAKnownView) {
  Fixture view;
  computer_browser_send("v", std::string(8000, 'a'), view.registry);
  computer_browser_send("v", std::string(8001, 'b'), view.registry);
  computer_browser_send("other", "c", view.registry);
  EXPECT_EQ(view.queue->try_pop(), std::string(8000, 'a'));
  EXPECT_FALSE(view.queue->try_pop());
}

TEST(ComputerBrowserAck, CreditsOneFramePerCallToAKnownView) {
  Fixture view;
  boost::asio::io_context context;
  auto outcome = async::testing::start(context, [&]() -> boost::asio::awaitable<void> {
    // Read before the acknowledgements, so the difference counts wakes: two for "v" and none for
    // "nobody".
    const auto seen = view.ack->wake.epoch();
    co_await computer_browser_ack("v", view.registry);
    co_await computer_browser_ack("v", view.registry);
    co_await computer_browser_ack("nobody", view.registry);
    EXPECT_EQ(view.ack->wake.epoch(), seen + 2);
  });
  // The outcome and the count are read after the context has run the coroutine.
  context.run();
  ASSERT_TRUE(outcome->succeeded()) << outcome->what();
  EXPECT_EQ(view.ack->acknowledged.exchange(0), 2u);
}

}  // namespace
}  // namespace tessary::computer_browser_ws
