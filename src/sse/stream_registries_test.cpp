#include "sse/stream_registries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "shell/test_app.hpp"

namespace tessary::sse {
namespace {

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
  auto d = chat->subscribe("d", "source");
  auto sink = std::make_shared<CaptureSink>();
  const log::SinkHandle handle = log::add_sink(sink);

  stream_registries_cancel_window(app.app(), "main", "page load");
  EXPECT_TRUE(a.cancel.is_cancelled() && b.cancel.is_cancelled() && c.cancel.is_cancelled());
  EXPECT_FALSE(d.cancel.is_cancelled());
  EXPECT_TRUE(chat->contains("d"));
  stream_registries_cancel_window(app.app(), "main", "window closed");
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "app_lib::sse: page load in main: cancelled 3 stream subscriptions"}));
}

TEST(ChannelFrameSend, WritesTypeThenDataAsOneJsonMessage) {
  shell::testing::TestApp app{shell::Builder{}};
  app.start();
  const auto webview = app.app().get_webview("main");
  ASSERT_TRUE(webview);
  const shell::Channel channel(*webview, 3);
  json::Value data = {{"z", 1}, {"a", "\n"}};
  ASSERT_TRUE(channel_frame_send(channel, "frame", data));
  const auto messages = app.page("main")->channel_messages(3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json_text, R"({"type":"frame","data":{"a":"\n","z":1}})");
  app.page("main")->reload();
  app.idle();
  EXPECT_FALSE(channel_frame_send(channel, "frame", data));
}

}  // namespace
}  // namespace tessary::sse
