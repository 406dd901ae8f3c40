// The lines the recording shortcut and notification stand-ins print for a driver of the whole
// program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/recording_notifications.hpp"
#include "platform/headless/recording_shortcuts.hpp"

namespace tessary::platform::headless {
namespace {

// Each call prints one line whether it succeeds or not, and the line carries the outcome but not
// the error text.
TEST(RecordingLines, ShortcutCallsPrintTheirOperationAndOutcome) {
  std::vector<std::string> lines;
  RecordingShortcuts shortcuts([&](const std::string& line) { lines.push_back(line); });
  const Shortcut esc{0, "Escape"};
  EXPECT_TRUE(shortcuts.register_shortcut(esc));
  EXPECT_FALSE(shortcuts.register_shortcut(esc));  // already held
  EXPECT_TRUE(shortcuts.unregister_shortcut(esc));
  // Escape was released just before, so the next refusal comes from this set text and not from a
  // duplicate.
  shortcuts.fail_with("held by another program");
  EXPECT_FALSE(shortcuts.register_shortcut(esc));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"driver":"shortcut","op":"register","ok":true})",
                       R"({"driver":"shortcut","op":"register","ok":false})",
                       R"({"driver":"shortcut","op":"unregister","ok":true})",
                       R"({"driver":"shortcut","op":"register","ok":false})",
                   }));
}

// Unlike shortcuts, a failed notice prints nothing, so two calls leave a single line.
TEST(RecordingLines, ShownNoticesPrintTheirTitleAndBody) {
  std::vector<std::string> lines;
  RecordingNotifications notices([&](const std::string& line) { lines.push_back(line); });
  // The quotes must come out escaped in the JSON, while the middle dot passes through as it is.
  EXPECT_TRUE(notices.show("Tessary", "An agent \"A\" \u00b7 press Esc"));
  notices.fail_with("no notification service");
  EXPECT_FALSE(notices.show("Tessary", "not shown"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"driver\":\"notice\",\"title\":\"Tessary\",\"body\":\"An agent "
                       "\\\"A\\\" \u00b7 press Esc\"}",
                   }));
  // Both calls count here, because a notice is recorded before the failure is checked.
  EXPECT_EQ(notices.shown().size(), 2u);
}

}  // namespace
}  // namespace tessary::platform::headless
