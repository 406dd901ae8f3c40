/*
 * Runs one table of texts through both ways of walking lines, the plain function and the range,
 * and expects the same result from each.
 */
#include "sse/text_lines.hpp"

#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::sse {
namespace {

// Fails the build if Lines or its iterator stops meeting the range requirements.
static_assert(std::ranges::input_range<Lines>);

TEST(TextLines, SplitsAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r", {"a\r"}},
      {"a\rb", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"\ra\n", {"\ra"}},
  };
  for (const Case& c : cases) {
    // Names the failing text with its control characters made visible.
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::vector<std::string_view> by_next;
    LineIterator it{c.text};
    while (const auto line = text_lines_next(it)) by_next.push_back(*line);
    EXPECT_EQ(by_next, c.lines);
    // A finished walk stays finished when asked again.
    EXPECT_FALSE(text_lines_next(it).has_value());

    std::vector<std::string_view> by_range;
    for (const std::string_view line : lines(c.text)) by_range.push_back(line);
    EXPECT_EQ(by_range, c.lines);
  }
}

}  // namespace
}  // namespace tessary::sse
