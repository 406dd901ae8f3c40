/*
 * Checks how channels are parsed, ordered and tied to a page, using a test application with a
 * "stream" command. The command's handler parses the channel from the call's arguments and stores
 * it with the caller's handle; the tests then send through the stored channel and read what the
 * page received. Reloading the page or destroying its window between those steps shows when a
 * channel stops working.
 */
#include "shell/channel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "shell/app.hpp"
#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using testing::ok;
using testing::TestApp;

// "stream" keeps the channel named by its "onEvent" argument and the handle of its caller.
class ChannelTest : public ::testing::Test {
 protected:
  // The handler is set before the application is built and started, because TestApp takes the
  // builder over.
  void SetUp() override {
    Builder builder;
    builder.invoke_handler([this](Invoke& call) {
      if (call.command != "stream") return false;
      auto args = nlohmann::json::parse(call.payload.json_text, nullptr, false);
      // dump() turns the argument back into JSON text, quotes included, which is the form
      // parse_channel expects. A missing "onEvent" becomes null, which names no channel.
      std::string value = args.is_object() ? args.value("onEvent", nlohmann::json()).dump() : "";
      // Guards channel_ and caller_, so the test body may read them whichever thread ran the
      // handler.
      std::lock_guard lock(mutex_);
      channel_ = parse_channel(value, call.webview);
      caller_ = call.webview;
      call.reply.ok_json(channel_ ? "true" : "false");
      return true;
    });
    app_.emplace(std::move(builder));
    app_->start();
  }

  // Goes through a real call, so the channel belongs to the page loaded at that moment. The "true"
  // reply proves that channel_ was set before it is dereferenced.
  Channel open_channel(std::uint64_t id) {
    EXPECT_EQ(app_->call("main", "stream", fmt::format("{{\"onEvent\":\"__CHANNEL__:{}\"}}", id)),
              ok("true"));
    std::lock_guard lock(mutex_);
    return *channel_;
  }

  std::mutex mutex_;
  std::optional<Channel> channel_;
  std::optional<Webview> caller_;
  // Declared last and so destroyed first, while the mutex and the fields its handler captures
  // through this still exist.
  std::optional<TestApp> app_;
};

TEST_F(ChannelTest, ParsesOnlyTheChannelString) {
  struct Case {
    std::string_view json;
    std::optional<std::uint64_t> id;
  };
  // The accepted numbers end at 18446744073709551615, the largest 64-bit value; one more
  // overflows. Leading zeros are fine, but signs, spaces and trailing characters are not. White
  // space may surround the JSON string but not appear inside it.
  const Case cases[] = {
      {R"("__CHANNEL__:12")", 12},
      {" \t\"__CHANNEL__:0\"\n", 0},
      {R"("__CHANNEL__:007")", 7},
      {R"("\u005f_CHANNEL__:5")", 5},  // the same string, escaped
      {R"("__CHANNEL__:18446744073709551615")", 18446744073709551615u},
      {R"("__CHANNEL__:18446744073709551616")", std::nullopt},
      {R"("__CHANNEL__:")", std::nullopt},
      {R"("__CHANNEL__:-1")", std::nullopt},
      {R"("__CHANNEL__:+1")", std::nullopt},
      {R"("__CHANNEL__:1x")", std::nullopt},
      {R"("__CHANNEL__: 1")", std::nullopt},
      {R"("__CHANNEL__:1.0")", std::nullopt},
      {R"(" __CHANNEL__:1")", std::nullopt},
      {R"("__channel__:1")", std::nullopt},
      {R"("__CHANNEL__:1)", std::nullopt},  // not JSON
      {R"(["__CHANNEL__:1"])", std::nullopt},
      {R"({"id":"__CHANNEL__:1"})", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  auto webview = app_->app().get_webview("main");
  ASSERT_TRUE(webview);
  for (const Case& c : cases) {
    auto channel = parse_channel(c.json, *webview);
    ASSERT_EQ(channel.has_value(), c.id.has_value()) << c.json;
    if (channel) {
      EXPECT_EQ(channel->id(), *c.id) << c.json;
    }
  }
}

TEST_F(ChannelTest, DeliversInSendOrderFromAnyThread) {
  Channel seven = open_channel(7);
  Channel eight = open_channel(8);
  // Each thread sends 300 numbered messages and one of bytes, so each channel must hold 301.
  // Ending on bytes shows that the two kinds of payload share one order.
  constexpr int kEach = 300;
  auto send_all = [](const Channel& channel) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(channel.send_json(std::to_string(i)));
    ASSERT_TRUE(channel.send_bytes({0xFF, 0x00}));
  };
  std::thread a(send_all, seven);
  std::thread b(send_all, eight);
  a.join();
  b.join();
  auto page = app_->page("main");
  // Only the order within a channel is checked; how the two threads interleave is left open.
  for (std::uint64_t id : {7u, 8u}) {
    std::vector<Payload> got = page->channel_messages(id);
    ASSERT_EQ(got.size(), kEach + 1u) << "channel " << id;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[i], Payload::json(std::to_string(i)));
    EXPECT_EQ(got.back(), Payload::bytes({0xFF, 0x00}));
  }
  EXPECT_TRUE(page->channel_messages(9).empty());
}

TEST_F(ChannelTest, FailsOnceThePageReloads) {
  // Opened before the reload, so it keeps the old page's id and must fail afterwards, although the
  // web view itself lives on.
  Channel channel = open_channel(7);
  ASSERT_TRUE(channel.send_json("1"));
  auto page = app_->page("main");
  page->reload();
  auto sent = channel.send_json("2");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the page of channel 7 is gone");
  EXPECT_TRUE(page->channel_messages(7).empty()) << "the new page has no such channel yet";

  // The same id on the new page is a new channel.
  Channel again = open_channel(7);
  ASSERT_TRUE(again.send_json("3"));
  EXPECT_EQ(page->channel_messages(7), (std::vector<Payload>{Payload::json("3")}));
}

TEST_F(ChannelTest, BelongsToTheCallingPageNotTheCurrentOne) {
  // Called only for its side effect: the handler stores the caller's handle in caller_.
  open_channel(1);
  std::optional<Webview> caller;
  {
    std::lock_guard lock(mutex_);
    caller = caller_;
  }
  app_->page("main")->reload();
  // Parsed after the reload, from the call's handle: still the old page's channel.
  auto late = parse_channel(R"("__CHANNEL__:1")", *caller);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->send_json("1"));
  // A handle fetched after the reload stands for the new page, so the same text gives a channel
  // that works.
  auto current = parse_channel(R"("__CHANNEL__:1")", *app_->app().get_webview("main"));
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->send_json("1"));
}

TEST_F(ChannelTest, FailsOnceTheWebviewIsDestroyed) {
  Channel channel = open_channel(3);
  app_->app().get_window("main")->destroy();
  EXPECT_FALSE(channel.send_bytes({1}));
  EXPECT_FALSE(channel.webview().is_alive());
}

}  // namespace
}  // namespace tessary::shell
