/*
 * Runs LookReader against fake desktops described in JSON and checks the result kind, the nodes
 * and the log lines. Most tests go through look, which builds a desktop and a fresh reader, runs
 * one read on its own io_context and returns the answer. The two timing tests depend on the fake's
 * delays being longer than kLookDeadline, and their upper limits show which wait ended a look.
 * aria_property is tested directly, without a desktop.
 */
#include "computer/look/look_reader.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_desktop/fake_desktop.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

// A bad description fails the test here and yields null; a reader given null answers Unavailable,
// so the test goes on without crashing. The error is read just when the expectation fails.
std::shared_ptr<test::FakeDesktop> desktop(std::string_view description) {
  auto made = test::FakeDesktop::from_json(json::Value::parse(description));
  EXPECT_TRUE(made.has_value()) << made.error();
  return made.value_or(nullptr);
}

// Runs the looks together on one thread: each starts and then waits on its timer, so they compete
// for the reader's slots. Results keep the order of the targets, whichever finishes first.
std::vector<LookResult> looks(LookReader& reader, const std::vector<LookTarget>& targets) {
  asio::io_context io;
  // Sized up front, because each coroutine writes to its own element by index while the others are
  // still running.
  std::vector<LookResult> out(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // `i` is captured by value, since the loop has moved on by the time the coroutine runs. The
    // references stay valid because io.run() returns after the last look is done.
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { out[i] = co_await reader.read(targets[i]); },
        asio::detached);
  }
  io.run();
  return out;
}

// A new reader for each look, so a slow look in one case cannot take a slot from the next.
LookResult look(std::string_view description, LookTarget target) {
  LookReader reader(desktop(description));
  return looks(reader, {target}).front();
}

// A focused edit box `id` among others: `rows` lists each parent's boxes as [l,t,r,b].
std::string boxes_desktop(const std::vector<std::vector<std::array<int, 4>>>& groups, int dpi,
                          std::string_view parent_class = "") {
  std::string parents;
  // Counts boxes across the groups, so box0, the focused one, is the first box of the first group.
  int n = 0;
  for (const auto& group : groups) {
    std::string kids;
    for (const auto& b : group) {
      if (!kids.empty()) kids += ",";
      kids += fmt::format(R"({{"id":"box{}","type":"Edit","bounds":[{},{},{},{}]}})", n++, b[0],
                          b[1], b[2], b[3]);
    }
    if (!parents.empty()) parents += ",";
    // Gives each group a native class, which lets a case turn the parent into an IP address
    // control.
    std::string cls = parent_class.empty() ? "" : fmt::format(R"("class":"{}",)", parent_class);
    parents += fmt::format(R"({{"id":"group{}","type":"Group",{}"children":[{}]}})", n, cls, kids);
  }
  // One monitor covers the boxes used here, so the DPI lookup at the focused box's centre finds
  // it.
  return fmt::format(
      R"({{"monitors":[{{"rect":[0,0,4000,3000],"dpi":{}}}],"focused":"box0",
          "elements":[{{"id":"win","type":"Window","children":[{}]}}]}})",
      dpi, parents);
}

// Boxes side by side with a gap of 8: three of width 40 start at 0, 48 and 96.
std::vector<std::array<int, 4>> row(int count, int width, int height, int top = 0) {
  std::vector<std::array<int, 4>> out;
  for (int i = 0; i < count; ++i)
    out.push_back({i * (width + 8), top, i * (width + 8) + width, top + height});
  return out;
}

// The areas under "points" decide which element a point hits, apart from the element's own bounds.
// "ok" answers for a far larger area than its button covers, which is how a look can land on an
// element that does not hold the point.
TEST(LookReaderTest, PointLooksMissingTheirElementAreMismatches) {
  constexpr std::string_view kDesk = R"({"points":[{"rect":[0,0,500,500],"id":"ok"},
      {"rect":[500,0,600,500],"id":"bare"}],
      "elements":[{"id":"ok","type":"Button","name":"OK","bounds":[100,100,200,140]},
                  {"id":"bare","type":"Button","name":"Bare"}]})";
  test::LogCapture log({std::string(kLookLogTarget)});
  struct Case {
    std::int64_t x, y;
    LookResult::Kind kind;
  };
  // The button spans 100 to 200 across and 100 to 140 down. One pixel outside, as at 99 or at
  // (201,141), is still a read; two pixels, as at 98 or 142, is a mismatch. "bare" has no bounds,
  // so a point on it is a mismatch too.
  const Case cases[] = {{99, 100, LookResult::Kind::kRead},
                        {201, 141, LookResult::Kind::kRead},
                        {98, 120, LookResult::Kind::kMismatch},
                        {150, 142, LookResult::Kind::kMismatch},
                        {550, 10, LookResult::Kind::kMismatch}};
  for (const auto& c : cases) {
    auto result = look(kDesk, LookTarget::point(c.x, c.y));
    EXPECT_EQ(result.kind, c.kind) << c.x << "," << c.y;
    // Holds for the mismatches as well, which keep the nodes they read.
    ASSERT_FALSE(result.nodes.empty());
  }
  // One line for each mismatch in the order of the cases, and none for the two reads.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARN app_lib::computer::look: computer: look_mismatch "
                                      "point=(98,120) role=button bounds=(100,100)-(200,140)",
                                      "WARN app_lib::computer::look: computer: look_mismatch "
                                      "point=(150,142) role=button bounds=(100,100)-(200,140)",
                                      "WARN app_lib::computer::look: computer: look_mismatch "
                                      "point=(550,10) role=button bounds=none"}));
}

TEST(LookReaderTest, FocusedLooksReadTheElementAndTwoAncestorsWithoutBounds) {
  // Longer than kLookTextMaxChars, so 44 characters must be cut.
  std::string long_name(300, 'n');
  auto result = look(fmt::format(R"({{"focused":"field","elements":[{{"id":"win","type":"Window",
      "name":"Mail","children":[{{"id":"pane","type":"Pane","help":"  ","children":[
      {{"id":"field","type":"Edit","name":"{}","help":"Subject","aid":"subj","password":true,
        "bounds":[1.5,2,10.2,20]}}]}}]}}]}})",
                                 long_name),
                     LookTarget::focused());
  ASSERT_EQ(result.kind, LookResult::Kind::kRead);
  ASSERT_EQ(result.nodes.size(), 3u);
  const LookNode& field = result.nodes[0];
  EXPECT_EQ(field.names, std::vector<std::string>{std::string(256, 'n')});
  // The help text comes before the automation id.
  EXPECT_EQ(field.hints, (std::vector<std::string>{"Subject", "subj"}));
  EXPECT_TRUE(field.secure);
  // Rounded outward: 1.5 goes down to 1 and 10.2 up to 11.
  EXPECT_EQ(field.bounds, (LookBounds{1, 2, 11, 20}));
  EXPECT_EQ(result.nodes[1].role, "other");
  // The pane's help is two spaces, and blank text is not kept.
  EXPECT_TRUE(result.nodes[1].hints.empty());
  EXPECT_FALSE(result.nodes[1].bounds.has_value());
  EXPECT_EQ(result.nodes[2].names, std::vector<std::string>{"Mail"});
}

// Covers the order in which the sources of an edit's role and of the popup flag are believed.
TEST(LookReaderTest, RolesOfEditsAndPopupsFollowTheNativeWindowAndAria) {
  struct Case {
    std::string element;
    std::string role;
    bool popup;
  };
  // With multiline=maybe ARIA decides nothing: the native "Edit" class still gives textfield,
  // while "Chrome_Widget" is no edit class and leaves plain "edit". For popups, expanding and
  // controlling a list outweighs haspopup=false, controlling a plain button does not count, and a
  // hyperlink's haspopup is not looked at.
  const Case cases[] = {
      {R"("type":"Edit","class":"Edit","style":4)", "textarea", false},
      {R"("type":"Edit","class":"RichEdit20W","style":0)", "textfield", false},
      {R"("type":"Edit")", "edit", false},
      {R"("type":"Edit","aria":"multiline=true")", "textarea", false},
      {R"("type":"Edit","aria":"multiline=false")", "textfield", false},
      {R"("type":"Edit","class":"Edit","aria":"multiline=maybe")", "textfield", false},
      {R"("type":"Edit","class":"Chrome_Widget","aria":"multiline=maybe")", "edit", false},
      {R"("type":"Button","aria":"role=button; HasPopup = menu ")", "button", true},
      {R"("type":"Button","aria":"haspopup=false")", "button", false},
      {R"("type":"Button","aria":"haspopup=false","expand":true,"controls":["list"])", "button",
       true},
      {R"("type":"MenuItem","expand":true,"controls":["plain"])", "menuitem", false},
      {R"("type":"Hyperlink","aria":"haspopup=true")", "hyperlink", false},
      {R"("type":"Window")", "other", false},
  };
  for (const auto& c : cases) {
    // "list" and "plain" are in every desktop, so the cases that name them under "controls" have
    // something to point to.
    auto result = look(fmt::format(R"({{"focused":"e","elements":[{{"id":"e",{}}},
        {{"id":"list","type":"List"}},{{"id":"plain","type":"Button"}}]}})",
                                   c.element),
                       LookTarget::focused());
    ASSERT_EQ(result.kind, LookResult::Kind::kRead) << c.element;
    EXPECT_EQ(result.nodes[0].role, c.role) << c.element;
    EXPECT_EQ(result.nodes[0].popup, c.popup) << c.element;
  }
}

// Name, help text and automation id are each enough alone to mark the field. "Verify your email"
// shows that a related word is not.
TEST(LookReaderTest, OneTimeCodeNamesMarkTheField) {
  const std::pair<std::string, bool> cases[] = {{R"("name":"Enter the verification code")", true},
                                                {R"("help":"2FA")", true},
                                                {R"("aid":"otpInput")", true},
                                                {R"("name":"Verify your email")", false}};
  for (const auto& [fields, code] : cases) {
    auto result =
        look(fmt::format(R"({{"focused":"e","elements":[{{"id":"e","type":"Edit",{}}}]}})", fields),
             LookTarget::focused());
    EXPECT_EQ(result.nodes.at(0).code, code) << fields;
  }
}

// Each case changes one condition of the box test: the width limit, the number of boxes, where
// they sit or what their parent is.
TEST(LookReaderTest, NarrowEditBoxesSideBySideReadAsASegmentedCode) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::array<int, 4>>> groups;
    int dpi;
    std::string parent_class;
    bool code;
  };
  // At 96 DPI the limit is 72 pixels, so 40 passes while 80 and 120 do not; at 192 DPI it is 144
  // and 80 passes. Three boxes are one too few, but a second group beside the first brings them to
  // six. The IP address parent's four boxes are not counted. Without a DPI the limit is 360, which
  // lets 300 through, and 460 is tall enough for that width.
  const Case cases[] = {
      {"six 40x48 boxes at 96 DPI", {row(6, 40, 48)}, 96, "", true},
      {"six 120x48 boxes", {row(6, 120, 48)}, 96, "", false},
      {"80x60 boxes at 192 DPI", {row(6, 80, 60)}, 192, "", true},
      {"80x60 boxes at 96 DPI", {row(6, 80, 60)}, 96, "", false},
      {"three boxes alone", {row(3, 40, 48)}, 96, "", false},
      {"two groups of three", {row(3, 40, 48), row(3, 40, 48, 100)}, 96, "", true},
      {"an IP address control", {row(4, 40, 48)}, 96, "SysIPAddress32", false},
      {"no DPI: 360 pixels", {row(6, 300, 460)}, 0, "", true},
  };
  for (const auto& c : cases) {
    std::string desk = boxes_desktop(c.groups, c.dpi, c.parent_class);
    // Cuts the eight characters of the dpi entry, so the monitor has no DPI at all rather than a
    // DPI of zero.
    if (c.dpi == 0) desk.replace(desk.find(R"(,"dpi":0)"), 8, "");
    auto result = look(desk, LookTarget::focused());
    ASSERT_EQ(result.kind, LookResult::Kind::kRead) << c.what;
    EXPECT_EQ(result.nodes.at(0).code, c.code) << c.what;
  }
}

// Tells apart three outcomes: a default button found, a dialog without one, and no focus to start
// from.
TEST(LookReaderTest, DefaultButtonIsTheDialogsDefaultOrNothing) {
  // A format string, hence the doubled braces; the single {} takes the default_id entry or
  // nothing. The button's ctrl_id of 1 is what a default_id of 1 refers to.
  constexpr std::string_view kDialog = R"({{"focused":"name","elements":[{{"id":"dlg",
      "type":"Window","class":"#32770",{}"children":[
        {{"id":"name","type":"Edit"}},
        {{"id":"ok","type":"Button","name":"Save","class":"Button","ctrl_id":1,
          "bounds":[10,10,50,30]}}]}}]}})";
  auto with = look(fmt::format(kDialog, R"("default_id":1,)"), LookTarget::default_button());
  ASSERT_EQ(with.kind, LookResult::Kind::kRead);
  ASSERT_FALSE(with.nodes.empty());
  EXPECT_EQ(with.nodes[0].names, std::vector<std::string>{"Save"});
  auto without = look(fmt::format(kDialog, ""), LookTarget::default_button());
  // Having no default button is a successful look with no nodes; the case below, with nothing
  // focused, is a failed one.
  EXPECT_EQ(without, LookResult::read({}));
  auto unfocused = look(R"({"elements":[]})", LookTarget::default_button());
  EXPECT_EQ(unfocused.kind, LookResult::Kind::kUnavailable);
}

// Leaves one button out of five. "File" and "Bold" sit inside a menu bar and a toolbar, "Hidden"
// is off screen and "Flat" has no width. "Send" is met twice, once from the pane and again from
// the window, and must be listed once.
TEST(LookReaderTest, SendNearFindsTheVisibleButtonsOutsideMenusOnce) {
  auto result = look(R"({"focused":"text","elements":[{"id":"win","type":"Window","children":[
      {"id":"menu","type":"MenuBar","children":[{"id":"m","type":"Button","name":"File",
        "bounds":[0,0,10,10]}]},
      {"id":"pane","type":"Pane","children":[{"id":"text","type":"Edit"},
        {"id":"send","type":"Button","name":"Send","bounds":[0,40,60,60]},
        {"id":"hidden","type":"Button","name":"Hidden","offscreen":true,"bounds":[0,0,5,5]},
        {"id":"flat","type":"Button","name":"Flat","bounds":[0,0,0,5]}]},
      {"id":"bar","type":"ToolBar","children":[{"id":"b","type":"Button","name":"Bold",
        "bounds":[0,0,10,10]}]}]}]})",
                     LookTarget::send_near());
  ASSERT_EQ(result.kind, LookResult::Kind::kRead);
  ASSERT_EQ(result.nodes.size(), 1u);
  EXPECT_EQ(result.nodes[0].names, std::vector<std::string>{"Send"});
}

// Four ways to get no answer: a source slower than the deadline (400 ms against 300), no focused
// element, no element at the point, and no platform at all.
TEST(LookReaderTest, SlowFailedOrMissingSourcesAreUnavailable) {
  EXPECT_EQ(look(R"({"focused":"e","delay_ms":400,"elements":[{"id":"e","type":"Edit"}]})",
                 LookTarget::focused())
                .kind,
            LookResult::Kind::kUnavailable);
  EXPECT_EQ(look(R"({"elements":[{"id":"e","type":"Edit"}]})", LookTarget::focused()).kind,
            LookResult::Kind::kUnavailable);
  EXPECT_EQ(look(R"({"points":[],"elements":[]})", LookTarget::point(1, 1)).kind,
            LookResult::Kind::kUnavailable);
  LookReader stand_in(nullptr);
  EXPECT_EQ(looks(stand_in, {LookTarget::focused()}).front().kind, LookResult::Kind::kUnavailable);
}

// Both slots are taken by looks that outlast the deadline, and a third look is then refused. The
// abandoned threads keep the slots, not the coroutines, which have already returned.
TEST(LookReaderTest, AHangingAppHoldsOnlyTheLookThreads) {
  LookReader reader(
      desktop(R"({"focused":"e","delay_ms":1500,"elements":[{"id":"e","type":"Edit"}]})"));
  auto started = std::chrono::steady_clock::now();
  auto first = looks(reader, {LookTarget::focused(), LookTarget::focused()});
  EXPECT_EQ(first[0].kind, LookResult::Kind::kUnavailable);
  EXPECT_EQ(first[1].kind, LookResult::Kind::kUnavailable);
  // Less than the app's 1500 ms, so it was the deadline that ended the looks and not the app's
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  // Both threads still wait on the app: the next look answers at once.
  auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(looks(reader, {LookTarget::focused()}).front().kind, LookResult::Kind::kUnavailable);
  // Less than the 300 ms deadline, so the look was turned away for want of a slot and did not wait
  // for one.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(200));
}

TEST(AriaPropertyTest, FindsTheFirstEntryByKey) {
  // Covers key case and surrounding spaces, the first of two equal keys winning, an entry without
  // '=' being skipped, and a value that holds '=' itself. A bare key without '=' counts as absent,
  // not as an empty value.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"haspopup=menu", "haspopup", "menu"},
      {" HASPOPUP = tree ;haspopup=menu", "haspopup", "tree"},
      {"broken;haspopup=a=b", "haspopup", "a=b"},
      {"multiline", "multiline", std::nullopt},
      {"", "haspopup", std::nullopt},
      {"pressed=true", "haspopup", std::nullopt}};
  for (const auto& [props, key, value] : cases) {
    EXPECT_EQ(aria_property(props, key), value) << props;
  }
}

}  // namespace
}  // namespace tessary::computer
