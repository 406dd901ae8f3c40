#include "menubar_window/placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "menubar_window/locales.hpp"

namespace tessary::menubar_window {
namespace {

using shell::Monitor;
using shell::ScreenPoint;

const Monitor kFullHd{{0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1};
const Monitor kRightHiDpi{{1920, 0, 3840, 2160}, {1920, 0, 3840, 2100}, 1.5};
const Monitor kTiny{{0, 0, 300, 400}, {0, 0, 300, 400}, 1};

struct PlacementCase {
  std::string name;
  ScreenPoint pointer;
  double scale;
  std::optional<Monitor> current;
  std::optional<std::vector<Monitor>> monitors;
  ScreenPoint expected;
};

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, PutsTheWindowBesideThePointer) {
  const PlacementCase& c = GetParam();
  const ScreenPoint at = menubar_position(c.pointer, c.scale, c.current, c.monitors);
  EXPECT_DOUBLE_EQ(at.x, c.expected.x);
  EXPECT_DOUBLE_EQ(at.y, c.expected.y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(
        // x 1720 clamped to 8..1552; lower half, so above the pointer: 1060 - 508.
        PlacementCase{"BottomRightCorner", {1900, 1060}, 1, kFullHd, {{kFullHd}}, {1552, 552}},
        // On the middle line the window opens below the pointer.
        PlacementCase{"MiddleLineOpensBelow", {960, 540}, 1, kFullHd, {{kFullHd}}, {780, 548}},
        PlacementCase{"UpperHalfBelow", {100, 20}, 1, kFullHd, {{kFullHd}}, {8, 28}},
        // The second monitor holds the pointer: logical pointer (2000, 1400) on the monitor at
        // logical (1280, 0) 2560 x 1440; x 1820, y 1400 - 508 = 892 within 8..932.
        PlacementCase{"SecondMonitorAtOneAndAHalf",
                      {3000, 2100},
                      1,
                      kFullHd,
                      {{kFullHd, kRightHiDpi}},
                      {1820, 892}},
        // A pointer on no monitor: the window's monitor, here the high-density one.
        PlacementCase{"NoMonitorHoldsThePointerUsesTheWindows",
                      {-50, -50},
                      1,
                      kRightHiDpi,
                      {{kFullHd, kRightHiDpi}},
                      {1288, 8}},
        // No monitor at all: 1920 x 1080 at the origin with the window's own scale.
        PlacementCase{"NoMonitorAtAll", {1900, 1060}, 1, std::nullopt, std::nullopt, {1552, 552}},
        PlacementCase{"NoMonitorKeepsTheWindowScale",
                      {3800, 2120},
                      2,
                      std::nullopt,
                      std::vector<Monitor>{},
                      {1552, 552}},
        // Edges count as on the monitor (else the window's monitor would give (1288, 728)).
        PlacementCase{"EdgeIncluded", {1920, 1080}, 1, kRightHiDpi, {{kFullHd}}, {1552, 572}},
        // Too small for the window: the lower bounds win.
        PlacementCase{"TinyMonitorLowerBoundWins", {150, 300}, 1, kTiny, {{kTiny}}, {8, 8}}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

TEST(LocaleTags, NormalisesEachEntry) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tr_TR.UTF-8", "tr-TR"},  {"EN-us", "en-US"},       {"zh-Hans-CN", "zh-Hans-CN"},
      {"sr-latn", "sr-latn"},    {"es-419", "es-419"},     {"de_DE@euro", "de-DE"},
      {"  fr  ", "fr"},          {"C", std::nullopt},      {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt}, {"en--US", std::nullopt}, {"en-", std::nullopt},
      {"de-CH!", std::nullopt},  {"", std::nullopt},       {"\xff", std::nullopt},
  };
  for (const auto& [entry, tag] : cases) {
    EXPECT_EQ(locale_tag_normalise(entry), tag) << entry;
  }
}

TEST(LocaleTags, ComposesLanguageThenTheFirstSetCategoryWithoutDuplicates) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const std::string key = name;
    if (key == "LANGUAGE") return "tr_TR:en_US::C:en-US";
    if (key == "LC_ALL") return "";
    if (key == "LANG") return "en_US.UTF-8";
    return std::nullopt;  // LC_MESSAGES unset
  };
  const std::vector<std::string> entries = desktop_locale_entries(env);
  EXPECT_EQ(entries, (std::vector<std::string>{"tr_TR", "en_US", "C", "en-US", "en_US.UTF-8"}));
  EXPECT_EQ(locale_tags(entries), (std::vector<std::string>{"tr-TR", "en-US"}));

  const auto nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_TRUE(locale_tags(desktop_locale_entries(nothing)).empty());
}

}  // namespace
}  // namespace tessary::menubar_window
