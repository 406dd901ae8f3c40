/*
 * These tests run the computer tool from end to end against fake tool bodies and a test clock.
 * Each fake logs its name and arguments, so a test can compare the exact sequence of tool calls,
 * and switches in the fixture make a chosen call or the picture fail. The fake screenshot also
 * records a frame in the shared state, which the tool then marks as its own. Tests with pointer
 * actions therefore take a picture first, or expect the refusal that asks for one.
 */
#include "computer/tools/native/native_tool.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/text/base64.hpp"
#include "computer/screen/screenshot_encode.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tools_test_support.hpp"

namespace tessary::computer {
namespace {

using testing::kAgent;
using testing::kPerson;

// A whole display picture as the screenshot tool records it.
ScreenFrame display_frame() {
  // The picture and display sizes are equal, so a picture pixel is a display pixel and coordinates
  // need no scaling.
  ScreenFrame f;
  f.agent = std::string(kAgent);
  f.id = "0";
  f.width = 1366;
  f.height = 768;
  f.picture_width = 1366;
  f.picture_height = 768;
  f.whole_screen = true;
  return f;
}

// Four bytes per pixel, all set to 128. The width is widened to size_t first so that the product
// is not computed in 32 bits.
std::string grey_picture(std::uint32_t w, std::uint32_t h) {
  RgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 128)};
  return *picture_png_base64(p);
}

// Holds the call context, the fake bodies and the log they write to. The fakes read the switches
// at the time of each call, so a test can change them between calls.
class NativeToolTest : public testing::ToolsFixture {
 protected:
  NativeToolTest() {
    context_ = server_;
    context_.agent_id = std::string(kAgent);
    // Registers a fake body under a name. The name and text are captured by value because the body
    // is called long after this constructor has returned.
    auto record = [this](std::string name, std::string text = "") {
      bodies_.set(
          name,
          [this, name, text](ToolCallContext&, const json::Value& args,
                             const ToolOptions& options) -> boost::asio::awaitable<ToolAnswer> {
            calls_.push_back(name + " " + tool_json_text(args));
            // Overwritten by each logged action, so it tells about the latest one; the screenshot
            // fake leaves it alone.
            outward_seen_ = options.outward.has_value();
            // The call is logged before this test, so the count starts at 1: fail_at_ = 2 fails
            // the second call since the log was last cleared, and 0 fails none.
            if (fail_at_ != 0 && calls_.size() == fail_at_) {
              co_return std::unexpected(ToolError::invalid("That went wrong."));
            }
            // An empty object has no text and so leaves no note; only "key" is registered with
            // one.
            co_return text.empty() ? json::Value::object() : tool_error_text_result(text);
          });
    };
    for (const char* name : {"mouse_move", "scroll_at", "mouse_click", "drag", "type_text"}) {
      record(name);
    }
    record("key", "pressed");
    bodies_.set(
        "screenshot",
        [this](ToolCallContext&, const json::Value&,
               const ToolOptions&) -> boost::asio::awaitable<ToolAnswer> {
          calls_.push_back("screenshot");
          // The attempt is already in the log, but no frame is recorded when the picture fails.
          if (picture_fails_)
            co_return std::unexpected(ToolError::invalid("The display is asleep."));
          // The frame must be in the state before the answer returns, because the tool looks up
          // the agent's latest frame right afterwards.
          frames_record(state_, picture_frame_);
          json::Value content = json::Value::array();
          // The image comes first here and the text second; the tool answers the other way round,
          // which shows that it finds the items by content and not by position.
          content.push_back({{"type", "image"}, {"data", picture_}, {"mimeType", "image/png"}});
          content.push_back({{"type", "text"}, {"text", R"({"front":null,"screen":true})"}});
          co_return json::Value{{"content", content}, {"isError", false}};
        });
  }

  ToolAnswer call(std::string_view arguments) {
    json::Value args = json::Value::parse(arguments);
    return runtime_.block_on(native_computer_tool(context_, args, bodies_));
  }
  std::string error_text(const ToolAnswer& answer) {
    return answer ? std::string("succeeded") : tool_failure_text(answer.error(), true);
  }
  // Takes this tool's picture, so that pointer actions may follow.
  void picture_taken() {
    // The log is emptied afterwards, so the screenshot made here counts neither in the expected
    // calls nor towards fail_at_.
    ASSERT_TRUE(call(R"({"action":"screenshot"})").has_value());
    calls_.clear();
  }

  async::Runtime runtime_{1, 1};
  ToolCallContext context_;
  ToolBodies bodies_;
  std::vector<std::string> calls_;
  std::size_t fail_at_ = 0;
  bool picture_fails_ = false;
  bool outward_seen_ = false;
  ScreenFrame picture_frame_ = display_frame();
  std::string picture_ = grey_picture(1366, 768);
};

// Spelled out a second time rather than shared with the tool, so a change of wording has to be
// made in both places.
constexpr std::string_view kTakeAPicture =
    "Take a screenshot first: coordinates are pixels of your latest whole-screen screenshot from "
    "this tool, and there is none from the last few minutes.";

TEST_F(NativeToolTest, AScreenshotAnswersWithTextThenPicture) {
  auto answer = call(R"({"action":"screenshot"})");
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  const auto& content = answer->at("content");
  EXPECT_EQ(content.at(0).at("text"),
            R"(The person's Mac, whole screen. {"front":null,"screen":true})");
  EXPECT_EQ(content.at(1),
            (json::Value{{"type", "image"}, {"data", picture_}, {"mimeType", "image/png"}}));
  EXPECT_EQ(answer->at("isError"), false);
}

TEST_F(NativeToolTest, PointerActionsNeedThisToolsFreshWholeScreenPicture) {
  EXPECT_EQ(error_text(call(R"({"action":"left_click","coordinate":[5,5]})")), kTakeAPicture);
  // The screenshot item in the list takes no picture when it runs. The click is then refused as
  // the second action, before the closing picture would have been taken.
  EXPECT_EQ(error_text(call(R"({"actions":[{"type":"screenshot"},{"type":"click","x":1,"y":1}]})")),
            std::string("action 2 of 2 (click) failed: ") + std::string(kTakeAPicture) +
                " The actions before it ran; take a screenshot before acting again.");
  picture_taken();
  ASSERT_TRUE(call(R"({"action":"left_click","coordinate":[5,6]})").has_value());
  // The log's last entry is the closing screenshot, so the click is looked for at the front.
  EXPECT_EQ(calls_.front(), R"(mouse_click {"button":"left","count":1,"x":5,"y":6})");

  // 300 seconds later the picture still counts; 301 seconds after it, no longer.
  picture_taken();
  // The move that passes at 300 seconds ends with a new picture of its own, and the age is counted
  // afresh from the next one taken.
  clock_.set_system(clock_.system_now() + std::chrono::seconds(300));
  EXPECT_TRUE(call(R"({"action":"mouse_move","coordinate":[1,1]})").has_value());
  picture_taken();
  clock_.set_system(clock_.system_now() + std::chrono::seconds(301));
  EXPECT_EQ(error_text(call(R"({"action":"mouse_move","coordinate":[1,1]})")), kTakeAPicture);

  // A window picture taken since by the screenshot tool replaces the agent's latest frame.
  picture_taken();
  // The frame differs from the usual one in being no whole-screen picture, and that is enough to
  // refuse the click although it is recent.
  ScreenFrame window = display_frame();
  window.whole_screen = false;
  window.app_name = "Notes";
  frames_record(state_, window);
  EXPECT_EQ(error_text(call(R"({"action":"left_click","coordinate":[5,5]})")), kTakeAPicture);

  // Another agent has no picture of its own.
  picture_taken();
  {
    // The second agent gets a copy of the first one's entry, so the call is not stopped by the
    // on/off check but reaches the picture check. The braces release the book's lock before the
    // tool is called.
    const auto book = state_.book.lock();
    book->people[std::string(kPerson)].agents["agent-2"] =
        book->people[std::string(kPerson)].agents[std::string(kAgent)];
  }
  context_.agent_id = "agent-2";
  EXPECT_EQ(error_text(call(R"({"action":"left_click","coordinate":[5,5]})")), kTakeAPicture);
}

TEST_F(NativeToolTest, ActionsRunInOrderAndStopAtTheFirstFailure) {
  picture_taken();
  // The first click passes and the second fails, so the answer names action 2 of 3.
  fail_at_ = 2;
  auto answer = call(R"({"actions":[{"type":"click","x":1,"y":1},{"type":"click","x":2,"y":2},
                         {"type":"click","x":3,"y":3}]})");
  EXPECT_EQ(error_text(answer),
            "action 2 of 3 (click) failed: That went wrong. The actions before it ran; take a "
            "screenshot before acting again.");
  EXPECT_EQ(calls_.size(), 2u);  // no third click and no picture
  // The log has to be cleared for fail_at_ = 1 to mean the next call. As that is the first action,
  // its error comes back without the "action 1 of 1" wording.
  calls_.clear();
  fail_at_ = 1;
  EXPECT_EQ(error_text(call(R"({"action":"type","text":"hi"})")), "That went wrong.");
}

TEST_F(NativeToolTest, ActionsBecomeToolCallsWithNotes) {
  picture_taken();
  auto answer = call(R"({"actions":[{"type":"move","x":1,"y":2},
      {"type":"scroll","x":3,"y":4,"scroll_y":-250},{"type":"drag","path":[[1,1],[5,6]]},
      {"type":"type","text":"hi"},{"type":"keypress","keys":["DEL"]}]})");
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  // The parser's names are mapped to body names and arguments: the scroll of -250 arrives as up by
  // 3, and "DEL" becomes "delete" in parsing and "forwarddelete" when the key text is split. The
  // picture comes once, after all of them.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        R"(mouse_move {"x":1,"y":2})",
                        R"(scroll_at {"amount":3,"direction":"up","x":3,"y":4})",
                        R"(drag {"from":[1,1],"to":[5,6]})", R"(type_text {"text":"hi"})",
                        R"(key {"keys":"forwarddelete"})", "screenshot"}));
  // Five actions ran, but only the key fake returns text, so there is a single note.
  EXPECT_EQ(answer->at("content").at(0).at("text"),
            R"(The person's Mac, whole screen. {"front":null,"screen":true} key: pressed)");
  EXPECT_FALSE(outward_seen_);
  calls_.clear();
  ASSERT_TRUE(call(R"({"action":"key","text":"Control_L+Page_Down BackSpace","repeat":2,
                       "_look":{"outward":["send"]}})")
                  .has_value());
  // The two combinations are pressed in order and then again in order, each as its own call to the
  // key body.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{R"(key {"keys":"ctrl+pagedown"})", R"(key {"keys":"delete"})",
                                      R"(key {"keys":"ctrl+pagedown"})", R"(key {"keys":"delete"})",
                                      "screenshot"}));
  // The `_look` member of the arguments reached the action's options; the call before had none and
  // left the flag false.
  EXPECT_TRUE(outward_seen_);
}

TEST_F(NativeToolTest, AFailedClosingPictureStillAnswersWhatWasDone) {
  picture_fails_ = true;
  auto answer = call(R"({"action":"key","text":"a"})");
  ASSERT_TRUE(answer.has_value());
  // The answer counts as a success and has no image: the pressed key is listed as done and the
  // reason for the missing picture is given beside it.
  EXPECT_EQ(
      testing::result_text(*answer),
      R"({"done":["key: pressed"],"screenshot":"No screenshot came back: The display is asleep."})");
}

TEST_F(NativeToolTest, ZoomCutsTheClosingPicture) {
  // A region reaching past the picture is cut back to its edges, so 5000 by 5000 gives the full
  // 1366 by 768.
  auto whole = call(R"({"action":"zoom","region":[0,0,5000,5000]})");
  ASSERT_TRUE(whole.has_value()) << error_text(whole);
  const auto& content = whole->at("content");
  EXPECT_EQ(content.at(0).at("text"),
            R"(The person's Mac, whole screen. {"front":null,"screen":true} Zoomed to the region )"
            "asked; coordinates stay pixels of the full screenshot.");
  auto bytes = text::base64_decode(content.at(1).at("data").get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  auto picture = picture_decode(*bytes);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(std::tie(picture->width, picture->height), std::make_tuple(1366u, 768u));

  // The far corner is not included: 110 - 10 gives a width of 100, and 70 - 20 a height of 50.
  auto part = call(R"({"action":"zoom","region":[10,20,110,70]})");
  auto part_bytes = text::base64_decode(part->at("content").at(1).at("data").get<std::string>());
  auto cut = picture_decode(*part_bytes);
  EXPECT_EQ(std::tie(cut->width, cut->height), std::make_tuple(100u, 50u));

  // The columns run from 0 to 1365, so a region starting at 1366 shares no pixel with the picture.
  EXPECT_EQ(error_text(call(R"({"action":"zoom","region":[1366,0,1400,10]})")),
            "That region is outside your latest screenshot.");
  // Data that cannot be read as a picture gives the other sentence, although the region itself
  // would fit.
  picture_ = "bm90IGEgcGljdHVyZQ==";
  EXPECT_EQ(error_text(call(R"({"action":"zoom","region":[0,0,10,10]})")),
            "The zoomed picture could not be made.");
}

TEST_F(NativeToolTest, AnAgentSwitchedOffRunsNothing) {
  agent_enabled(false);
  EXPECT_EQ(error_text(call(R"({"action":"screenshot"})")),
            "computer_native_off: this agent's computer is off on this device, so its native "
            "computer tool does not run here.");
  // Not even the closing screenshot was taken, since the permission check comes before everything
  // else.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(NativeToolTest, WaitsAreBoundedToTenSeconds) {
  struct Case {
    std::string duration;
    std::chrono::milliseconds waits;
  };
  // The parser lets 25 and -3 through and the tool bounds them to 10 and 0 seconds; the string is
  // no number and takes the default of 1.
  const Case cases[] = {{"25", std::chrono::seconds(10)},
                        {"-3", std::chrono::milliseconds(0)},
                        {"\"x\"", std::chrono::seconds(1)}};
  for (const auto& c : cases) {
    json::Value args = json::Value::parse(R"({"action":"wait","duration":)" + c.duration + "}");
    std::optional<ToolAnswer> answer;
    // The coroutine refers to `args` and `answer` by reference, so each round has to see it finish
    // before they go out of scope.
    auto outcome =
        async::testing::start(runtime_.make_strand(), [&]() -> boost::asio::awaitable<void> {
          answer = co_await native_computer_tool(context_, args, bodies_);
        });
    if (c.waits.count() > 0) {
      // The sleep must be registered before the clock moves, or the advance would pass before the
      // wait had begun. A wait of zero skips this part.
      ASSERT_TRUE(async::testing::eventually([&] { return clock_.pending_sleeps() == 1; }));
      // Stops one millisecond short, 9,999 ms for the first case, to show that the wait is not
      // over early; the last millisecond then ends it.
      clock_.advance(c.waits - std::chrono::milliseconds(1));
      clock_.wait_woken();
      EXPECT_FALSE(outcome->done()) << c.duration;
      clock_.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(async::testing::eventually([&] { return outcome->done(); }));
    EXPECT_TRUE(answer && answer->has_value()) << c.duration;
  }
}

}  // namespace
}  // namespace tessary::computer
