/*
 * Drives the message boxes through their whole life: shown, listed, closed. Observers and close
 * callbacks run on the test's own thread, so plain vectors and counters are enough to record them.
 */
#include "platform/headless/headless_dialogs.hpp"

#include <gtest/gtest.h>

namespace tessary::platform::headless {
namespace {

TEST(HeadlessDialogs, BoxesStayOpenUntilClosedAndCloseOnce) {
  std::vector<OpenMessage> shown;
  HeadlessDialogs dialogs([&](const OpenMessage& m) { shown.push_back(m); });
  int first_closed = 0;
  int second_closed = 0;
  dialogs.message(MessageKind::kError, "T1", "one", [&] { ++first_closed; });
  dialogs.message(MessageKind::kInfo, "T2", "two", [&] { ++second_closed; });

  const std::vector<OpenMessage> want = {{"message-1", MessageKind::kError, "T1", "one"},
                                         {"message-2", MessageKind::kInfo, "T2", "two"}};
  EXPECT_EQ(shown, want);
  EXPECT_EQ(dialogs.open_messages(), want);
  EXPECT_EQ(first_closed + second_closed, 0);

  EXPECT_TRUE(dialogs.close("message-2"));
  // The first close removed the box, so a repeat reports false and second_closed stays at 1.
  EXPECT_FALSE(dialogs.close("message-2"));
  EXPECT_FALSE(dialogs.close("message-3"));
  EXPECT_EQ(second_closed, 1);
  EXPECT_EQ(first_closed, 0);
  EXPECT_EQ(dialogs.open_messages(), std::vector<OpenMessage>{want[0]});
}

TEST(HeadlessDialogs, ListsOpenBoxesInTheOrderTheyWentUp) {
  HeadlessDialogs dialogs;
  // Eleven boxes are enough to reach two-digit ids, where text order and opening order differ. The
  // null callback also shows that a box needs none.
  for (int i = 0; i < 11; ++i) dialogs.message(MessageKind::kWarning, "t", "x", nullptr);
  auto open = dialogs.open_messages();
  ASSERT_EQ(open.size(), 11u);
  EXPECT_EQ(open[8].id, "message-9");
  EXPECT_EQ(open[9].id, "message-10");
  EXPECT_EQ(std::string(message_kind_name(open[0].kind)), "warning");
}

}  // namespace
}  // namespace tessary::platform::headless
