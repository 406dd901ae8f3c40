/*
 * Subscribes the same id in seven stream registries and calls the unsubscribe commands one after
 * another through the dispatcher of a test app. Because the id is shared, a command that reached a
 * wrong registry would show up as a cancellation that is missing or too early. The registries and
 * kCommands are matched by index, so the order of the add calls and of the command names must
 * change together.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "lib/dispatcher.hpp"
#include "shell/test_app.hpp"
#include "sse/stream_registries.hpp"

namespace tessary::lib {
namespace {

using shell::testing::ok;

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAcl[] = {
    {"chat_stream_unsubscribe", kGrant},     {"computer_browser_unsubscribe", kGrant},
    {"computer_stream_unsubscribe", kGrant}, {"me_stream_unsubscribe", kGrant},
    {"space_stream_unsubscribe", kGrant},    {"thread_stream_unsubscribe", kGrant},
    {"work_stream_unsubscribe", kGrant},
};

TEST(StreamUnsubscribe, EachCommandCancelsTheIdInItsOwnRegistryOnly) {
  std::vector<std::shared_ptr<sse::StreamRegistry>> registries;
  shell::Builder builder;
  // The builder gets the registry under its concrete type, while the vector holds the same object
  // through the base class. The push comes first because the move empties the pointer.
  auto add = [&]<typename R>(std::shared_ptr<R> registry) {
    registries.push_back(registry);
    builder.manage(std::move(registry));
  };
  add(std::make_shared<sse::ChatStreamRegistry>());
  add(std::make_shared<sse::ThreadStreamRegistry>());
  add(std::make_shared<sse::SpaceStreamRegistry>());
  add(std::make_shared<sse::MeStreamRegistry>());
  add(std::make_shared<sse::WorkStreamRegistry>());
  add(std::make_shared<sse::ComputerStreamRegistry>());
  add(std::make_shared<sse::ComputerBrowserRegistry>());
  async::Runtime runtime{1, 1};
  const Dispatcher dispatcher(command_table(), runtime);
  dispatcher.install(builder);
  shell::Context context = shell::testing::test_context({"main"});
  context.acl = {kAcl, {}, {}};
  shell::testing::TestApp app(std::move(builder), std::move(context));
  app.start();

  const char* const kCommands[] = {"chat_stream_unsubscribe",     "thread_stream_unsubscribe",
                                   "space_stream_unsubscribe",    "me_stream_unsubscribe",
                                   "work_stream_unsubscribe",     "computer_stream_unsubscribe",
                                   "computer_browser_unsubscribe"};
  std::vector<sse::StreamSubscription> subscriptions;
  // The subscriptions are kept for the whole test, as their cancel tokens are read after every
  // command.
  for (auto& registry : registries) subscriptions.push_back(registry->subscribe("x", "main"));
  for (std::size_t i = 0; i < registries.size(); ++i) {
    // A missing id is the dispatcher's argument error and removes nothing.
    EXPECT_EQ(app.call("main", kCommands[i], "{}").kind, shell::InvokeResponse::Kind::kErr);
    EXPECT_TRUE(registries[i]->contains("x"));
    EXPECT_EQ(app.call("main", kCommands[i], R"({"subId":"x"})"), ok("null")) << kCommands[i];
    for (std::size_t j = 0; j < registries.size(); ++j) {
      // After command i the subscriptions 0 to i are cancelled and the later ones are not: for i =
      // 2, entries 0, 1 and 2 are true and 3 to 6 false.
      EXPECT_EQ(subscriptions[j].cancel.is_cancelled(), j <= i) << kCommands[i] << " " << j;
    }
    // Again, or for an id that never was: still null.
    EXPECT_EQ(app.call("main", kCommands[i], R"({"subId":"x"})"), ok("null"));
    EXPECT_EQ(app.call("main", kCommands[i], R"({"subId":"never"})"), ok("null"));
  }
}

}  // namespace
}  // namespace tessary::lib
