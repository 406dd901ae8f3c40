/*
 * Runs the label builder over a table of names and intents, and the cleaner alone over texts that
 * show its character cap counting scalars, not bytes.
 */
#include "computer/cursor_label.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::computer {
namespace {

TEST(CursorLabelText, NameIntentAndTheirLimits) {
  struct Case {
    std::optional<std::string> agent, intent;
    std::string label;
  };
  // Fifty letters as the name exceed its cap of 40 characters, so the label keeps 40.
  const std::string fifty(50, 'n');
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Tessary"},
      {" \u200b\t", std::nullopt, "Tessary"},
      {std::nullopt, "Open the file", "Tessary \u00b7 Open the file"},
      {fifty, std::nullopt, std::string(40, 'n')},
      {"Ada", "   ", "Ada"},
      {"Ada", "one two  three\u200bfour   five six seven eight nine",
       "Ada \u00b7 one two three four five six"},
      {"A\u00a0B", std::nullopt, "A B"},  // NBSP is white space and splits
      {"a b c d e f g h i j", std::nullopt, "a b c d e f g h"},
      {"Bob\x01\x7f\u00ad\u202e!", "x", "Bob ! \u00b7 x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cursor_label_text(c.agent, c.intent), c.label) << c.label;
  }
}

TEST(LabelTextClean, CountsScalarsAndTrimsAfterTheCut) {
  // Four two-byte letters then a space: the cut at five leaves no trailing space.
  EXPECT_EQ(label_text_clean("\u00e9\u00e9\u00e9\u00e9 b", 5, 8), "\u00e9\u00e9\u00e9\u00e9");
  // Each of these takes four bytes in UTF-8, so a cut after two bytes would break the first one;
  // two whole ones must remain.
  EXPECT_EQ(label_text_clean("\U0001F600\U0001F600\U0001F600", 2, 8), "\U0001F600\U0001F600");
  EXPECT_EQ(label_text_clean("a\u3000b\u2028c", 60, 2), "a b");
}

}  // namespace
}  // namespace tessary::computer
