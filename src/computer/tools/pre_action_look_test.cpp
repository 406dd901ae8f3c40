/*
 * Tests how helper points become physical pixels, including the exact warnings logged on the way,
 * and how display rows are read from JSON. The first test runs a table of cases through
 * look_point_map; the second feeds one list to display_rows_read, both bare and wrapped in an
 * object.
 */
#include "computer/tools/pre_action_look.hpp"

#include <gtest/gtest.h>

#include "computer/tools/tool_names.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

using platform::MonitorRect;

// `mapped` is empty where no pixel may come back, and an empty `log` demands that nothing is
// logged. `what` only labels a failure.
struct MapCase {
  const char* what;
  std::int64_t x, y;
  std::vector<ScreenRect> displays;
  std::optional<std::vector<MonitorRect>> monitors;
  std::optional<std::pair<std::int64_t, std::int64_t>> mapped;
  std::vector<std::string> log;
};

// Several cases sit right at a limit. A display 1920 wide ends before x 1920, so that point is on
// no display. A monitor at (1, 1) is within the 2 pixel tolerance, so it fits as well as the one
// at (0, 0) and the result is none. At scale 1.5 a height of 1080 needs 1620, and 1623 is one
// pixel too far off. The width 1920.5 also shows how a fraction is logged.
TEST(LookPointMapTest, MapsHelperPointsToPhysicalPixelsThroughTheOneMatchingMonitor) {
  const std::string warn = "WARN app_lib::computer::tools: computer: ";
  const MapCase cases[] = {
      {"scaled 150 %",
       100,
       200,
       {{0, 0, 1920, 1080}},
       std::vector<MonitorRect>{{0, 0, 2880, 1620}},
       std::pair<std::int64_t, std::int64_t>{150, 300},
       {warn + "look_dpi_mapped point=(100,200) to=(150,300) scale=1.5"}},
      {"already physical",
       100,
       200,
       {{0, 0, 2880, 1620}},
       std::vector<MonitorRect>{{0, 0, 2880, 1620}},
       std::pair<std::int64_t, std::int64_t>{100, 200},
       {}},
      {"scaled origin of a second monitor",
       2000,
       11,
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
       std::vector<MonitorRect>{{0, 0, 2880, 1620}, {2880, 0, 2880, 1620}},
       std::pair<std::int64_t, std::int64_t>{3000, 16},
       {warn + "look_dpi_mapped point=(2000,11) to=(3000,16) scale=1.5"}},
      {"a display left of the primary",
       -1366,
       5,
       {{-1366, 0, 1366, 768}},
       std::vector<MonitorRect>{{-1366, 0, 1366, 768}},
       std::pair<std::int64_t, std::int64_t>{-1366, 5},
       {}},
      {"two monitors fit",
       100,
       200,
       {{0, 0, 1920, 1080}},
       std::vector<MonitorRect>{{0, 0, 1920, 1080}, {1, 1, 1920, 1080}},
       std::nullopt,
       {warn + "look_dpi_mismatch point=(100,200) sidecar=[(0.0, 0.0, 1920.0, 1080.0)] "
               "monitors=[(0.0, 0.0, 1920.0, 1080.0), (1.0, 1.0, 1920.0, 1080.0)]"}},
      {"no display holds the point",
       1920,
       0,
       {{0, 0, 1920, 1080}},
       std::vector<MonitorRect>{{0, 0, 1920, 1080}},
       std::nullopt,
       {warn + "look_dpi_mismatch point=(1920,0) sidecar=[(0.0, 0.0, 1920.0, 1080.0)] "
               "monitors=[(0.0, 0.0, 1920.0, 1080.0)]"}},
      {"no displays listed",
       5,
       5,
       {},
       std::vector<MonitorRect>{{0, 0, 1920.5, 1080}},
       std::nullopt,
       {warn + "look_dpi_mismatch point=(5,5) sidecar=[] monitors=[(0.0, 0.0, 1920.5, 1080.0)]"}},
      {"height off by three",
       5,
       5,
       {{0, 0, 1920, 1080}},
       std::vector<MonitorRect>{{0, 0, 2880, 1623}},
       std::nullopt,
       {warn + "look_dpi_mismatch point=(5,5) sidecar=[(0.0, 0.0, 1920.0, 1080.0)] "
               "monitors=[(0.0, 0.0, 2880.0, 1623.0)]"}},
      {"no monitors",
       7,
       8,
       {},
       std::vector<MonitorRect>{},
       std::pair<std::int64_t, std::int64_t>{7, 8},
       {}},
      {"enumeration failed",
       7,
       8,
       {},
       std::nullopt,
       std::pair<std::int64_t, std::int64_t>{7, 8},
       {}},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the call, so lines from one case cannot count for the
    // next.
    test::LogCapture log({std::string(kToolsLogTarget)});
    EXPECT_EQ(look_point_map(c.x, c.y, c.displays, c.monitors), c.mapped) << c.what;
    EXPECT_EQ(log.lines(), c.log) << c.what;
  }
}

// Rows with a zero width or a height given as text are dropped, yet the others keep their index in
// the input: the valid row with id 7 has position 2, not 1. A numeric id becomes text, a null id
// is replaced by the position, "4", and an `is_primary` that is no boolean reads as false.
TEST(DisplayRowsTest, ReadsRowsInOrderKeepingPositions) {
  auto data = json::Value::parse(R"([
      {"id":"main","bounds":{"x":0,"y":0,"width":1920,"height":1080},"is_primary":true},
      {"id":7,"bounds":{"x":1920,"y":0,"width":0,"height":1080}},
      {"id":7,"bounds":{"x":1920,"y":0,"width":1280.5,"height":1024}},
      {"bounds":{"x":-800,"y":0,"width":800,"height":"600"}},
      {"id":null,"bounds":{"x":-800,"y":0,"width":800,"height":600},"is_primary":"yes"}])");
  const std::vector<DisplayRow> expected = {
      {"main", 0, {0, 0, 1920, 1080}, true},
      {"7", 2, {1920, 0, 1280.5, 1024}, false},
      {"4", 4, {-800, 0, 800, 600}, false},
  };
  EXPECT_EQ(display_rows_read(data), expected);
  // The list may also stand under "displays"; another key or a plain string gives an empty result,
  // not an error.
  EXPECT_EQ(display_rows_read(json::Value{{"displays", data}}), expected);
  EXPECT_TRUE(display_rows_read(json::Value{{"screens", data}}).empty());
  EXPECT_TRUE(display_rows_read(json::Value("x")).empty());
}

}  // namespace
}  // namespace tessary::computer
