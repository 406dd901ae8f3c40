/*
 * Checks the screenshot tool and the pixel tools against an overlay that answers from a script and
 * keeps the commands it was given. A screenshot records a frame for the agent, and a later pixel
 * call uses that frame to turn picture coordinates into screen coordinates, so the pixel tests
 * take a screenshot first. The tools read the windows and displays again on a later call, which
 * lets a test change the scripted lists in between to play a window that moved or a display that
 * changed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"
#include "computer/look/computer_desktop.hpp"
#include "computer/screen/screenshot_encode.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/pixel_tools.hpp"
#include "computer/tools/screenshot.hpp"
#include "computer/tools/scripted_overlay.hpp"
#include "fake_desktop/fake_desktop.hpp"

namespace tessary::computer {
namespace {

using testing::kNotepad;
using testing::kPaint;

std::string grey_picture(std::uint32_t w, std::uint32_t h) {
  // Four bytes a pixel, alpha included. Widening w first makes the product a size_t, so it is not
  // computed in 32 bits.
  RgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 90)};
  return *picture_png_base64(p);
}

json::Value bounds(double x, double y, double w, double h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// Describes a window in plain view; a test that needs a minimised one changes the key on the
// result. The bounds may be null, for a window whose place is unknown.
json::Value window(std::string id, std::uint64_t pid, bool focused, json::Value b,
                   std::string app = "Notepad") {
  return {{"id", std::move(id)},   {"pid", pid},      {"is_focused", focused},
          {"minimized", false},    {"visible", true}, {"app_name", std::move(app)},
          {"bounds", std::move(b)}};
}

class ScreenToolsTest : public testing::AppCallTest {
 protected:
  // Two displays stand side by side, the second starting at x 2732 where the first ends, with a
  // focused Notepad window on the first. KeePass runs from the start but has no window, so it
  // stops no picture until a test gives it one.
  ScreenToolsTest() {
    running({{10, "Notepad", std::string(kNotepad)},
             {20, "Paint", std::string(kPaint)},
             {30, "KeePass", "C:\\Programs\\KeePass.exe"}});
    displays(json::Value::array(
        {{{"id", "d0"}, {"bounds", bounds(0, 0, 2732, 1536)}, {"is_primary", true}},
         {{"id", "d1"}, {"bounds", bounds(2732, 0, 1920, 1080)}}}));
    windows(json::Value::array({window("w-1", 10, true, bounds(100, 100, 800, 600))}));
    // Both screens answer with the same picture, although the second display is smaller. That is
    // enough because the test that reaches the second one looks only at which screen was asked
    // for.
    for (const char* screen : {"--screen=0", "--screen=1"}) {
      overlay_.on_data({"screenshot", screen}, {{"data", grey_picture(2732, 1536)}});
    }
  }
  // Calling this again in the middle of a test changes what the next tool call sees.
  void windows(json::Value list) { overlay_.on_data({"list-windows"}, list); }
  void displays(json::Value list) { overlay_.on_data({"list-displays"}, std::move(list)); }

  ToolAnswer screenshot(json::Value arguments = json::Value::object()) {
    // Blocks until the body is done, so the recorded commands can be read straight after it.
    return runtime_.block_on(screenshot_tool_body(context_, arguments, ToolOptions{}));
  }
  template <typename Tool>
  ToolAnswer pixel(Tool tool, json::Value arguments) {
    // The last argument is the outward list. With none given the tool does not look at what lies
    // under the point, so the test about send buttons calls the tool itself.
    return runtime_.block_on(tool(context_, arguments, std::nullopt));
  }
  // Success gets a word of its own, so comparing with an expected refusal fails with a readable
  // message instead of reading an error that does not exist.
  std::string error_of(const ToolAnswer& answer) {
    return answer ? std::string("succeeded") : told(answer.error());
  }
  std::vector<std::string> last_command() {
    // Calling back() on an empty vector is undefined, so no commands gives an empty list.
    return overlay_.commands.empty() ? std::vector<std::string>{} : overlay_.commands.back();
  }
  // Looks at everything recorded since the commands were last cleared, so a test clears them
  // before the call it asks about.
  bool ran(std::string_view subcommand) {
    for (const auto& c : overlay_.commands) {
      if (!c.empty() && c[0] == subcommand) return true;
    }
    return false;
  }

  async::Runtime runtime_{1, 1};
};

TEST_F(ScreenToolsTest, TheWholeDisplayUnderTheFrontWindowIsSentScaledAndRecorded) {
  auto answer = screenshot();
  ASSERT_TRUE(answer.has_value()) << error_of(answer);
  EXPECT_EQ(answer->at("content").at(0).at("mimeType"), "image/png");
  json::Value text = json::Value::parse(answer->at("content").at(1).at("text").get<std::string>());
  // The 2732 by 1536 picture is sent at half size. The frame keeps the display's width as well as
  // the picture's, and the pixel tools need both to map a point back.
  EXPECT_EQ(text.at("width"), 1366);
  EXPECT_EQ(text.at("height"), 768);
  EXPECT_EQ(text.at("screen"), true);
  EXPECT_TRUE(text.at("front").is_string());
  auto frame = frame_latest(state_, context_.agent_id);
  ASSERT_TRUE(frame.has_value());
  // The frame carries the display's own id, "d0", while the command below names the display by its
  // position in the list.
  EXPECT_EQ(std::tie(frame->id, frame->width, frame->picture_width, frame->whole_screen),
            std::make_tuple(std::string("d0"), 2732.0, 1366.0, true));
  EXPECT_EQ(last_command(), (std::vector<std::string>{"screenshot", "--screen=0"}));
}

// A driver or relay that runs the call on a thread of its own still gets its picture: the
// encoding finds its pool through the state, not through the thread it runs on.
TEST_F(ScreenToolsTest, AWholeDisplayPictureNeedsNoRuntimeWorker) {
  boost::asio::io_context here;
  std::optional<ToolAnswer> answer;
  boost::asio::co_spawn(
      here,
      [&]() -> boost::asio::awaitable<void> {
        answer = co_await screenshot_tool_body(context_, json::Value::object(), ToolOptions{});
      },
      boost::asio::detached);
  here.run();
  // The detached token drops an exception, so an empty answer is the only sign of one. The outer
  // optional tells that the coroutine finished, the inner value that the tool succeeded.
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << error_of(*answer);
}

TEST_F(ScreenToolsTest, TheDisplayIsTheOneHoldingTheFrontWindowsCentre) {
  // Centre exactly on d0's right edge: the display to its right.
  windows(json::Value::array({window("w-1", 10, true, bounds(2632, 10, 200, 100))}));
  // The window runs from 2632 to 2832, so its centre is at x = 2632 + 100 = 2732. A rectangle
  // holds its left edge but not its right one, so d0 misses the point and d1 takes it.
  ASSERT_TRUE(screenshot().has_value());
  EXPECT_EQ(last_command(), (std::vector<std::string>{"screenshot", "--screen=1"}));
  // No window in front: the primary display, "front" null.
  windows(json::Value::array({window("w-1", 10, false, bounds(3000, 10, 200, 100))}));
  // The window lies on d1, but without the focus it has no say in the choice.
  auto answer = screenshot();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(last_command(), (std::vector<std::string>{"screenshot", "--screen=0"}));
  EXPECT_NE(answer->at("content").at(1).at("text").get<std::string>().find(R"("front":null)"),
            std::string::npos);
}

TEST_F(ScreenToolsTest, PasswordManagersOnTheDisplayAndDoubtfulFrontsStopThePicture) {
  struct Case {
    const char* what;
    json::Value manager;
    bool blocked;
  };
  json::Value minimised = window("w-9", 30, false, bounds(0, 0, 300, 300), "KeePass");
  minimised["minimized"] = true;
  // A window without bounds cannot be placed on either display, so it counts as being on the one
  // to be pictured.
  json::Value unbounded = window("w-9", 30, false, nullptr, "KeePass");
  // At x 2800 the third window lies wholly past d0's right edge at 2732, and Notepad keeps the
  // picture on d0, so it does not block.
  const Case cases[] = {
      {"visible here", window("w-9", 30, false, bounds(0, 0, 300, 300), "KeePass"), true},
      {"minimised", minimised, false},
      {"on the other display", window("w-9", 30, false, bounds(2800, 0, 300, 300), "KeePass"),
       false},
      {"without bounds", unbounded, true},
  };
  for (const auto& c : cases) {
    windows(json::Value::array({window("w-1", 10, true, bounds(100, 100, 800, 600)), c.manager}));
    // Cleared for each case, so that ran() speaks of this one screenshot.
    overlay_.commands.clear();
    auto answer = screenshot();
    EXPECT_EQ(error_of(answer).find("KeePass is always blocked") != std::string::npos, c.blocked)
        << c.what << ": " << error_of(answer);
    // A blocked picture must be refused before it is taken, so the helper may not even have been
    // asked for it.
    EXPECT_EQ(ran("screenshot"), !c.blocked) << c.what;
  }
  // Two windows both claim the focus, which leaves the front one undecided; no picture is taken on
  // a guess.
  windows(json::Value::array(
      {window("w-1", 10, true, bounds(0, 0, 9, 9)), window("w-2", 20, true, bounds(0, 0, 9, 9))}));
  overlay_.commands.clear();
  EXPECT_EQ(error_of(screenshot()),
            "This device cannot tell which window is in front right now. Try again in a moment.");
  EXPECT_FALSE(ran("screenshot"));
}

TEST_F(ScreenToolsTest, WindowPicturesPassThroughAndRecordTheFocusedWindow) {
  overlay_.on_data({"screenshot", "--app=Notepad"},
                   {{"data", "QUJD"}, {"format", "jpg"}, {"width", 400}, {"height", 300}});
  // Both windows belong to the same process, so the focus is what makes w-2 the one recorded in
  // the frame.
  windows(json::Value::array({window("w-1", 10, false, bounds(0, 0, 800, 600)),
                              window("w-2", 10, true, bounds(50, 60, 400, 300))}));
  ASSERT_TRUE(screenshot().has_value());  // a whole display first
  auto answer = screenshot({{"app", std::string(kNotepad)}});
  ASSERT_TRUE(answer.has_value()) << error_of(answer);
  // The data of a window picture comes back unchanged, and the format "jpg" is reported as
  // image/jpeg.
  EXPECT_EQ(answer->at("content").at(0),
            (json::Value{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/jpeg"}}));
  // Compared as text, so the order of the keys counts too. A window picture has no "front" key.
  EXPECT_EQ(answer->at("content").at(1).at("text"), R"({"height":300,"screen":false,"width":400})");
  auto frame = frame_latest(state_, context_.agent_id);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::tie(frame->id, frame->x, frame->pid, frame->whole_screen),
            std::make_tuple(std::string("w-2"), 50.0, std::uint64_t{10}, false));
  // The window's frame has replaced that of the whole display, so pixel calls refer to the latest
  // picture alone.
  EXPECT_EQ(state_.frames.lock()->size(), 1u);
  overlay_.on_data({"screenshot", "--app=Notepad"}, {{"data", "QUJD"}, {"format", "webp"}});
  auto webp = screenshot({{"app", std::string(kNotepad)}});
  // The format "webp" is not passed on as a type of its own but reported as image/png.
  EXPECT_EQ(webp->at("content").at(0).at("mimeType"), "image/png");
}

TEST_F(ScreenToolsTest, PixelsOfAWholeScreenPictureMapToTheScreen) {
  // The window covers the whole of d0, so each point used below belongs to Notepad.
  windows(json::Value::array({window("w-1", 10, true, bounds(0, 0, 2732, 1536))}));
  ASSERT_TRUE(screenshot().has_value());
  overlay_.on_data({"mouse-click"}, json::Value::object());
  // The display is 2732 / 1366 = 2 times as wide as the picture, so (683, 384) becomes (1366,
  // 768). A count of 2.5 is not a whole number and falls back to 1, while the whole number 4
  // further down is refused.
  auto click = pixel(mouse_click_tool, {{"x", 683}, {"y", 384}, {"count", 2.5}});
  ASSERT_TRUE(click.has_value()) << error_of(click);
  EXPECT_EQ(last_command(), (std::vector<std::string>{"mouse-click", "--headed", "--xy=1366,768",
                                                      "--button=left", "--count=1"}));
  // Pixels count from 0, so 1365 is the last column and the width itself is already outside.
  EXPECT_EQ(error_of(pixel(mouse_click_tool, {{"x", 1366}, {"y", 10}})),
            "(1366, 10) is outside your latest screenshot, which is 1366 by 768 pixels.");
  // The value 3.0 is refused although it is whole, because the coordinate has to be written as a
  // JSON integer. Button names are matched with their case.
  const std::pair<json::Value, std::string> refusals[] = {
      {{{"x", 3.0}, {"y", 1}}, "`x` is required: a whole number of pixels."},
      {{{"x", 1}, {"y", -1}}, "`y` is required: a whole number of pixels."},
      {{{"x", 1}, {"y", 1}, {"button", "Left"}}, "`button` Left is not supported."},
      {{{"x", 1}, {"y", 1}, {"count", 4}}, "`count` is 1 to 3."},
  };
  for (const auto& [args, sentence] : refusals) {
    EXPECT_EQ(error_of(pixel(mouse_click_tool, args)), sentence);
  }
  overlay_.on_data({"mouse-wheel"}, json::Value::object());
  // With no amount given the wheel turns 3 lines, and down is the negative direction.
  ASSERT_TRUE(pixel(scroll_at_tool, {{"x", 1}, {"y", 1}, {"direction", "down"}}).has_value());
  EXPECT_EQ(last_command().back(), "--dy=-3");
  // An amount given as the string "5" is passed over rather than refused, so the default of 3
  // applies again.
  ASSERT_TRUE(pixel(scroll_at_tool, {{"x", 1}, {"y", 1}, {"direction", "left"}, {"amount", "5"}})
                  .has_value());
  EXPECT_EQ(last_command().back(), "--dx=-3");
  // Both the amount and the direction are wrong here, and the sentence is about the amount, so
  // that is checked first. The next call keeps only the bad direction.
  EXPECT_EQ(error_of(pixel(scroll_at_tool,
                           {{"x", 1}, {"y", 1}, {"direction", "sideways"}, {"amount", 0}})),
            "`amount` is 1 to 20 lines.");
  EXPECT_EQ(error_of(pixel(scroll_at_tool, {{"x", 1}, {"y", 1}, {"direction", "sideways"}})),
            "`direction` sideways is not supported.");
  // The display changed its resolution.
  displays(json::Value::array(
      {{{"id", "d0"}, {"bounds", bounds(0, 0, 1920, 1080)}, {"is_primary", true}}}));
  // The id is still d0, but its bounds differ from those in the frame, so the old scale no longer
  // holds and the point is refused instead of mapped wrongly.
  EXPECT_EQ(error_of(pixel(mouse_move_tool, {{"x", 1}, {"y", 1}})),
            "Your display changed since your screenshot. Take a new screenshot.");
}

TEST_F(ScreenToolsTest, ADisplayLeftOfThePrimaryKeepsItsNegativeCoordinates) {
  displays(json::Value::array(
      {{{"id", "left"}, {"bounds", bounds(-1366, 0, 1366, 768)}, {"is_primary", true}}}));
  windows(json::Value::array({window("w-1", 10, true, bounds(-1366, 0, 1366, 768))}));
  overlay_.on_data({"screenshot", "--screen=0"}, {{"data", grey_picture(1366, 768)}});
  ASSERT_TRUE(screenshot().has_value());
  overlay_.on_data({"mouse-click"}, json::Value::object());
  ASSERT_TRUE(pixel(mouse_click_tool, {{"x", 0}, {"y", 5}}).has_value());
  // Picture and display have the same size, so nothing is scaled: x = -1366 + 0 and y = 0 + 5. The
  // minus sign has to survive into the argument.
  EXPECT_EQ(last_command().at(2), "--xy=-1366,5");
}

TEST_F(ScreenToolsTest, AClickOnAWindowPictureChecksTheWindowAndItsProcess) {
  overlay_.on_data({"screenshot", "--app=Notepad"},
                   {{"data", "QUJD"}, {"format", "png"}, {"width", 400}, {"height", 300}});
  windows(json::Value::array({window("w-2", 10, true, bounds(50, 60, 800, 600))}));
  ASSERT_TRUE(screenshot({{"app", std::string(kNotepad)}}).has_value());
  overlay_.on_data({"mouse-click"}, json::Value::object());
  auto click = pixel(mouse_click_tool, {{"x", 200}, {"y", 150}});
  ASSERT_TRUE(click.has_value()) << error_of(click);
  // The window is 800 wide and its picture 400, a factor of 2, so x = 50 + 200 * 2 = 450 and y =
  // 60 + 150 * 2 = 360.
  EXPECT_EQ(last_command().at(2), "--xy=450,360");
  // Moved by a pixel.
  windows(json::Value::array({window("w-2", 10, true, bounds(51, 60, 800, 600))}));
  // There is no tolerance: even one pixel makes the frame out of date.
  EXPECT_EQ(error_of(pixel(mouse_click_tool, {{"x", 1}, {"y", 1}})),
            "The window moved or changed size since your screenshot. Take a new screenshot.");
  // Closed and opened again: a new process.
  running({{11, "Notepad", std::string(kNotepad)}});
  // The window list still has the moved bounds, yet the answer is about the restart, so the
  // process is checked before the bounds.
  EXPECT_EQ(error_of(pixel(mouse_click_tool, {{"x", 1}, {"y", 1}})),
            "Notepad restarted since your screenshot. Take a new screenshot.");
}

TEST_F(ScreenToolsTest, OverlappingWindowsNeedOneFocusedToTellTheApp) {
  windows(json::Value::array({window("w-1", 10, false, bounds(0, 0, 2732, 1536)),
                              window("w-2", 20, false, bounds(0, 0, 500, 500), "Paint")}));
  ASSERT_TRUE(screenshot().has_value());
  overlay_.on_data({"mouse-move"}, json::Value::object());
  // The picture point (10, 10) is (20, 20) on the screen, which both windows cover, and neither
  // has the focus to settle which app it is.
  EXPECT_EQ(error_of(pixel(mouse_move_tool, {{"x", 10}, {"y", 10}})),
            "This device cannot tell which app is at that point: no app window is there, or "
            "several overlap. Bring the app you want forward (launch_app, or act on one of its "
            "elements), then take a new screenshot.");
  windows(json::Value::array({window("w-1", 10, false, bounds(0, 0, 2732, 1536)),
                              window("w-2", 20, true, bounds(0, 0, 500, 500), "Paint")}));
  // The focus on w-2 now settles it. The earlier screenshot still serves, since the display itself
  // has not changed.
  EXPECT_TRUE(pixel(mouse_move_tool, {{"x", 10}, {"y", 10}}).has_value());
}

TEST_F(ScreenToolsTest, AnAttendedClickOnASendButtonWaitsForThePersonAnUnattendedOneDoesNotLook) {
  // In this desktop the whole first display leads to one button named Send, which is what a look
  // at the clicked point finds.
  auto fake = test::FakeDesktop::from_json(json::Value::parse(
      R"({"monitors":[{"rect":[0,0,2732,1536],"dpi":96}],
          "points":[{"rect":[0,0,2732,1536],"id":"send"}],
          "elements":[{"id":"send","type":"Button","name":"Send","bounds":[1300,700,1400,800]}]})"));
  ASSERT_TRUE(fake.has_value());
  computer_desktop_set(state_, std::make_shared<ComputerDesktop>(*fake, *fake));
  windows(json::Value::array({window("w-1", 10, true, bounds(0, 0, 2732, 1536))}));
  ASSERT_TRUE(screenshot().has_value());
  overlay_.on_data({"mouse-click"}, json::Value::object());
  // The list holds "send" and the button is named "Send"; the held click below shows that the two
  // match.
  auto outward = tool_look_outward(json::Value{{"_look", {{"outward", {"send"}}}}});
  // At twice the size this is (1366, 768) on the screen, which lies within the button's bounds.
  json::Value at = {{"x", 683}, {"y", 384}};
  overlay_.commands.clear();
  auto held = runtime_.block_on(mouse_click_tool(context_, at, outward));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind, ToolErrorKind::kRefused);
  EXPECT_EQ(held.error().reason.kind, GateKind::kNeedsApproval);
  // The click has to be held back before it is sent, since it could not be undone once the helper
  // had it.
  EXPECT_FALSE(ran("mouse-click"));
  // Without an outward list the click goes without a look.
  EXPECT_TRUE(runtime_.block_on(mouse_click_tool(context_, at, std::nullopt)).has_value());

  policy(false, {AllowedApp{std::string(kNotepad), "Notepad", std::string(kNotepad), true}});
  // The same click with the same outward list now goes through, because an unattended call has
  // nobody to wait for.
  attendance(AttendanceKind::kUnattended, "call-2");
  overlay_.commands.clear();
  auto unattended = runtime_.block_on(mouse_click_tool(context_, at, outward));
  EXPECT_TRUE(unattended.has_value()) << error_of(unattended);
  EXPECT_TRUE(ran("mouse-click"));
  // The pixel check lists the displays once; a look would list them again.
  EXPECT_EQ(std::ranges::count_if(overlay_.commands,
                                  [](const auto& c) { return c.at(0) == "list-displays"; }),
            1);
}

}  // namespace
}  // namespace tessary::computer
