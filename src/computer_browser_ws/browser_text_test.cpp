/*
 * Checks which service messages are passed on and how state messages change a connection's flags.
 * The flag tests feed several messages to one set of flags, so they also show what a later message
 * overwrites and what it leaves alone.
 */
#include "computer_browser_ws/browser_text.hpp"

#include <gtest/gtest.h>

namespace tessary::computer_browser_ws {
namespace {

using nlohmann::json;

TEST(BrowserTextAccept, DropsWhatIsNotAnObjectWithAStringTypeAndTerminalMessages) {
  for (const char* dropped :
       {"nope", "[1]", R"({"x":1})", R"({"t":1})", R"({"t":"term_open"})", R"({"t":"term"})",
        R"({"t":"term_close"})", R"({"t":"term_front"})"}) {
    EXPECT_FALSE(browser_text_accept(dropped)) << dropped;
  }
  // The outer spaces go, but the repeated "t" and the spelling 1E5 stay in the text; the tree has
  // one "t" and the number 100000.0.
  const auto accepted = browser_text_accept(R"( {"t":"tabs","list":[1E5],"t":"tabs"} )");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->text.text(), R"({"t":"tabs","list":[1E5],"t":"tabs"})");
  EXPECT_EQ(accepted->message, json({{"t", "tabs"}, {"list", {100000.0}}}));
}

bool apply(const char* text, bool has_gate, BrowserConnectionFlags& flags) {
  return browser_state_apply(json::parse(text), has_gate, flags);
}

TEST(BrowserStateApply, GrantsInputAndPasteByStateDriveAndGate) {
  for (const bool has_gate : {false, true}) {
    BrowserConnectionFlags flags;
    EXPECT_TRUE(apply(R"({"t":"state","s":"takeover","drive":true})", has_gate, flags));
    EXPECT_TRUE(flags.permissions.input);
    EXPECT_TRUE(flags.permissions.paste);
    apply(R"({"t":"state","s":"handoff","drive":true})", has_gate, flags);
    EXPECT_EQ(flags.permissions.input, has_gate);
    EXPECT_FALSE(flags.permissions.paste);
    // "yes" is a string, not a boolean, so it counts as not driving and withdraws the permissions.
    apply(R"({"t":"state","s":"takeover","drive":"yes"})", has_gate, flags);
    EXPECT_FALSE(flags.permissions.input);
    EXPECT_FALSE(flags.permissions.paste);
  }
}

TEST(BrowserStateApply, ClosedHoldsUntilAnotherStringState) {
  BrowserConnectionFlags flags;
  apply(R"({"t":"state","s":"closed","drive":true})", false, flags);
  EXPECT_TRUE(flags.remote_closed);
  EXPECT_FALSE(flags.permissions.input);
  // Not a state message, so its "s" must not clear the closed flag.
  EXPECT_FALSE(apply(R"({"t":"tabs","s":"open"})", false, flags));
  apply(R"({"t":"state","drive":true})", false, flags);
  EXPECT_TRUE(flags.remote_closed);
  apply(R"({"t":"state","s":"watching"})", false, flags);
  EXPECT_FALSE(flags.remote_closed);
}

}  // namespace
}  // namespace tessary::computer_browser_ws
