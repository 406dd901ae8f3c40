/*
 * Tests the overlay at three levels: the placement arithmetic, the reading of a rect from JSON,
 * and the whole path from report to page event in a headless application. The end-to-end tests
 * share a fixture that sends reports through the command and messages through the overlay's own
 * procedure. They wait for the application to go idle before looking at the overlay or at the
 * events the page received.
 */
#include "snap_overlay/snap_overlay.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shell/test_app.hpp"

namespace tessary::snap_overlay {
namespace {

using shell::OverlayMessage;
using shell::PhysicalRect;
using shell::headless::ReceivedEvent;

TEST(SnapOverlayPlace, ScalesAndRoundsHalfAwayFromZero) {
  struct Case {
    ButtonRect rect;
    std::int32_t client;
    std::uint32_t dpi;
    PhysicalRect expected;
  };
  // The third case rounds 0.3 and 0.2 to 0, which the minimum raises to 1, so x is 1279. The
  // fourth rounds 2.5 up to 3. The last has a density of 0, which counts as 96: 1280 - 11 - 46
  // gives 1223.
  const std::vector<Case> cases = {
      {{0, 0, 46, 32}, 1280, 96, {1234, 0, 46, 32}},
      {{0, 0, 46, 32}, 1920, 144, {1851, 0, 69, 48}},
      {{0, 0, 0.3, 0.2}, 1280, 96, {1279, 0, 1, 1}},
      {{0, 0, 2.5, 2.5}, 1280, 96, {1277, 0, 3, 3}},
      {{10.5, 4.5, 46, 32}, 1280, 0, {1223, 5, 46, 32}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snap_overlay_place(c.rect, c.client, c.dpi), c.expected) << c.rect.width;
  }
}

// Values far outside any screen used to overflow the conversion to whole pixels (2^31 gave a
// negative x, a width of 2^32 + 0.4 one pixel); they stay within the monitor now.
TEST(SnapOverlayPlace, HugeValuesStayWithinTheMonitorsRange) {
  struct Case {
    ButtonRect rect;
    std::int32_t range;
    PhysicalRect expected;
  };
  const double big = 2147483648.0;  // 2^31
  // The first two cases clamp the right offset to 1920 and -1920, giving x of -686 and 3154.
  // Negative sizes become 1 pixel. The last two pass a range above kCoordinateLimit, which is
  // itself cut to 32767, so the widest overlay starts at -31487.
  const std::vector<Case> cases = {
      {{big, 0, 46, 32}, 1920, {1280 - 1920 - 46, 0, 46, 32}},
      {{-big, -big, 46, 32}, 1920, {1280 + 1920 - 46, -1920, 46, 32}},
      {{0, 0, 4294967296.4, 32}, 1920, {1280 - 1920, 0, 1920, 32}},
      {{0, big, 46, 1e300}, 1080, {1234, 1080, 46, 1080}},
      {{0, 0, -big, -5}, 1920, {1279, 0, 1, 1}},
      {{0, 0, 46, 32}, 1 << 30, {1234, 0, 46, 32}},
      {{0, 0, 1e9, 32}, 1 << 30, {1280 - kCoordinateLimit, 0, kCoordinateLimit, 32}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snap_overlay_place(c.rect, 1280, 96, c.range), c.expected)
        << c.rect.right << " " << c.rect.width;
  }
}

TEST(ButtonRectReading, TakesAnObjectOrAnArrayOfFourNumbers) {
  // The extra member "x" is ignored. In the array form the position decides, in the order right,
  // top, width, height.
  auto object = json::read_record<ButtonRect>(R"({"right":1,"top":2,"width":3,"height":4,"x":9})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->height, 4);
  auto array = json::read_record<ButtonRect>("[1,2,3.5,4]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->width, 3.5);
  // In turn: a missing member, a string where a number belongs, an array that is too short, and a
  // value that is neither object nor array.
  for (const char* bad : {R"({"right":1,"top":2,"width":3})",
                          R"({"right":"1","top":2,"width":3,"height":4})", "[1,2,3]", "7"}) {
    EXPECT_FALSE(json::read_record<ButtonRect>(bad)) << bad;
  }
}

// Runs one window, "main", 1280 by 720, against a registry of its own, so no overlay state carries
// over from one test to the next.
class Overlay : public testing::Test {
 protected:
  Overlay() {
    app_.emplace(shell::Builder(), shell::testing::test_context({"main"}));
    app_->start();
    main_ = app_->page("main");
    main_->resize(1280, 720);
    app_->idle();
  }

  void report(std::optional<ButtonRect> rect) {
    auto webview = app_->app().get_webview("main");
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(window_maximize_button_rect_in(registry_, rect, *webview));
    app_->idle();
  }

  std::optional<shell::headless::HeadlessBackend::OverlayView> overlay() {
    return app_->backend().overlay("main");
  }

  // The message through the overlay's procedure on the main loop; its answer.
  std::int64_t send(OverlayMessage message) {
    auto view = overlay();
    if (!view) {
      ADD_FAILURE() << "no overlay";
      // No case expects -1, so a missing overlay cannot pass for an answer.
      return -1;
    }
    // A promise cannot be copied; sharing it keeps the posted function copyable and the promise
    // alive until the main loop has answered.
    auto answer = std::make_shared<std::promise<std::int64_t>>();
    auto future = answer->get_future();
    app_->app().post([view = *view, message, answer] {
      answer->set_value(view.procedure(view.handle, message));
    });
    const std::int64_t result = shell::testing::await(std::move(future));
    app_->idle();
    return result;
  }

  std::vector<std::string> pointer_events() {
    std::vector<std::string> kinds;
    for (const ReceivedEvent& event : main_->events()) {
      // Payloads are kept as JSON text, which is why the expected values carry their own quotes.
      if (event.name == kPointerEvent) kinds.push_back(event.payload);
    }
    return kinds;
  }

  // Declared before the application and so destroyed after it: the overlay's procedure and the
  // window listener hold references to this registry.
  SnapOverlayRegistry registry_;
  std::optional<shell::testing::TestApp> app_;
  std::shared_ptr<shell::headless::HeadlessPage> main_;
};

TEST_F(Overlay, FollowsTheReportsAndTheWindowsSizeAndDensity) {
  // A null report comes first, to show that it creates no overlay.
  report(std::nullopt);
  EXPECT_FALSE(overlay().has_value());

  report(ButtonRect{0, 0, 46, 32});
  ASSERT_TRUE(overlay());
  EXPECT_TRUE(overlay()->visible);
  EXPECT_EQ(overlay()->rect, (PhysicalRect{1234, 0, 46, 32}));

  main_->resize(1000, 700);
  app_->idle();
  EXPECT_EQ(overlay()->rect, (PhysicalRect{954, 0, 46, 32}));

  main_->resize(1280, 720);
  // The size is in logical pixels, so at 144 dots per inch 1280 becomes a client width of 1920,
  // and x is 1920 - 69 = 1851.
  main_->set_dpi(144);
  app_->idle();
  EXPECT_EQ(overlay()->rect, (PhysicalRect{1851, 0, 69, 48}));

  const auto handle = overlay()->handle;
  report(std::nullopt);
  EXPECT_FALSE(overlay()->visible);
  report(ButtonRect{10, 0, 46, 32});
  // The same handle shows that hiding kept the overlay and the new rect reused it. The offset of
  // 10 scales to 15: 1920 - 15 - 69 gives 1836.
  EXPECT_EQ(overlay()->handle, handle);
  EXPECT_TRUE(overlay()->visible);
  EXPECT_EQ(overlay()->rect, (PhysicalRect{1836, 0, 69, 48}));
}

TEST_F(Overlay, ARectWithANonFiniteMemberIsRefusedAndChangesNothing) {
  report(ButtonRect{0, 0, 46, 32});
  auto webview = app_->app().get_webview("main");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Puts a non-finite value in a different member each time, so dropping one of the four checks
  // fails the test.
  for (const ButtonRect& bad : {ButtonRect{nan, 0, 46, 32}, ButtonRect{0, inf, 46, 32},
                                ButtonRect{0, 0, -inf, 32}, ButtonRect{0, 0, 46, nan}}) {
    EXPECT_FALSE(window_maximize_button_rect_in(registry_, bad, *webview));
  }
  app_->idle();
  EXPECT_EQ(overlay()->rect, (PhysicalRect{1234, 0, 46, 32}));
}

TEST_F(Overlay, TurnsPointerMessagesIntoPageEvents) {
  report(ButtonRect{0, 0, 46, 32});
  EXPECT_EQ(send(OverlayMessage::kHitTest), 9);
  using M = OverlayMessage;
  struct Case {
    std::string name;
    std::vector<M> messages;
    std::vector<std::string> events;
  };
  // The cases share one registry entry, and reloading the page does not reset it. Each sequence
  // therefore ends with neither hover nor press set; a new case must do the same or it changes the
  // next one's events.
  const std::vector<Case> cases = {
      {"click",
       {M::kMouseMove, M::kMouseMove, M::kLeftDown, M::kLeftUp, M::kMouseLeave},
       {"\"enter\"", "\"down\"", "\"up\"", "\"click\"", "\"leave\""}},
      {"double click",
       {M::kLeftDown, M::kLeftUp, M::kLeftDoubleClick, M::kLeftUp},
       {"\"down\"", "\"up\"", "\"click\"", "\"down\"", "\"up\"", "\"click\""}},
      {"press, leave, release",
       {M::kMouseMove, M::kLeftDown, M::kMouseLeave, M::kLeftUp},
       {"\"enter\"", "\"down\"", "\"leave\"", "\"up\""}},
      {"right click", {M::kRightDown, M::kRightUp}, {}},
  };
  for (const Case& c : cases) {
    main_->reload();  // forgets what the page received
    app_->idle();
    for (M message : c.messages) EXPECT_EQ(send(message), 0) << c.name;
    EXPECT_EQ(pointer_events(), c.events) << c.name;
  }
}

TEST_F(Overlay, ANullReportWhileHoveringSendsLeaveFirst) {
  report(ButtonRect{0, 0, 46, 32});
  send(OverlayMessage::kMouseMove);
  report(std::nullopt);
  EXPECT_EQ(pointer_events(), (std::vector<std::string>{"\"enter\"", "\"leave\""}));
  EXPECT_FALSE(overlay()->visible);
  // The hover flag was cleared when the overlay was hidden, so this move counts as a fresh
  // "enter".
  send(OverlayMessage::kMouseMove);
  EXPECT_EQ(pointer_events().back(), "\"enter\"");
}

}  // namespace
}  // namespace tessary::snap_overlay
