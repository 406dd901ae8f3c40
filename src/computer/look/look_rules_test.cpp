/*
 * Checks the look rules at three levels: whole verdicts from hand-built looks, single names under
 * a given press kind, and the small helpers for limits, roles and display text. The first two are
 * tables whose rows run through one loop, with verdicts flattened to strings for comparison. The
 * last test takes its expected values from Python's re module, so it needs /usr/bin/python3 on the
 * machine.
 */
#include "computer/look/look_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace tessary::computer {
namespace {

// Each text must be one that outward_phrase_make accepts, since the result is dereferenced without
// a check.
std::vector<OutwardPhrase> phrases(std::initializer_list<std::string_view> texts) {
  std::vector<OutwardPhrase> out;
  for (auto t : texts) out.push_back(*outward_phrase_make(t));
  return out;
}

// An empty name leaves the list of names empty instead of adding an empty string, so such a node
// tests the case without any label.
LookNode node(std::string role, std::string name = "", bool popup = false) {
  LookNode n;
  n.role = std::move(role);
  if (!name.empty()) n.names.push_back(std::move(name));
  n.popup = popup;
  n.bounds = LookBounds{0, 0, 10, 10};
  return n;
}

// Joins kind, role and label with single spaces. Empty parts keep their separators, which is why
// expected texts such as "payment textfield " and "unreadable  " end in spaces.
std::string verdict_text(const std::optional<LookVerdict>& v) {
  if (!v) return "none";
  return std::string(look_verdict_kind_name(v->kind)) + " " + v->role + " " + v->label;
}

// One row of the verdict table; what is printed when the row fails.
struct VerdictCase {
  const char* what;
  std::vector<OutwardPhrase> phrases;
  LookAction action;
  LookResult look;
  std::string expected;
};

// The rows cover the order of the checks, the difference between writing and pressing, the limit
// of three nodes and each kind of look result.
TEST(LookVerdictTest, JudgesWhatTheActionWouldTouch) {
  LookNode card = node("textfield");
  // The marker is only in the hints, with no name, so the payment verdict must come from the hints
  // and carry an empty label.
  card.hints = {"cardNumber"};
  LookNode card_button = node("button");
  // The same hint on a role that takes no text, which must not give a payment verdict.
  card_button.hints = {"cardNumber"};
  LookNode password = node("edit", "Password");
  password.secure = true;
  // The "AX" role shows that the text input test and the reported role both use the normalised
  // form, "textfield".
  LookNode code = node("AXTextField", "Code");
  code.code = true;
  // With the popup flag a menu item is judged as a popup opener, so the phrase "share" at its
  // start is not enough.
  LookNode menu_share = node("menuitem", "Share", true);
  // Control characters and a trailing space surround the name; the verdict must still show a plain
  // "Send".
  LookNode noisy = node("AXButton", "\x01Send\x7F ");
  const auto send = phrases({"send"});
  // Rows with an empty phrase list can be outward only through hard_commit, as with "Cancel my
  // order". "Do not send" and "Do not send!" differ only in the exclamation mark, which stops the
  // label from counting as negated.
  const VerdictCase cases[] = {
      {"payment id on a text input",
       {},
       LookAction::Type,
       LookResult::read({card}),
       "payment textfield "},
      {"payment id on a button", {}, LookAction::Click, LookResult::read({card_button}), "none"},
      {"password on click",
       {},
       LookAction::Click,
       LookResult::read({password}),
       "secret edit Password"},
      {"password on type",
       {},
       LookAction::Type,
       LookResult::read({password}),
       "secret edit Password"},
      {"code field", {}, LookAction::Return, LookResult::read({code}), "secret textfield Code"},
      {"password as grandparent",
       {},
       LookAction::Click,
       LookResult::read({node("other"), node("other"), password}),
       "secret edit Password"},
      {"password beyond three",
       {},
       LookAction::Click,
       LookResult::read({node("other"), node("other"), node("other"), password}),
       "none"},
      {"send click", send, LookAction::Click, LookResult::read({node("button", "Send")}),
       "outward button Send"},
      {"send return", send, LookAction::Return, LookResult::read({node("button", "Send")}),
       "outward button Send"},
      {"send default", send, LookAction::DefaultPress, LookResult::read({node("button", "Send")}),
       "outward button Send"},
      {"send type", send, LookAction::Type, LookResult::read({node("button", "Send")}), "none"},
      {"display texts cleaned", send, LookAction::Click, LookResult::read({noisy}),
       "outward button Send"},
      {"do not send", send, LookAction::Click, LookResult::read({node("button", "Do not send")}),
       "none"},
      {"do not send!", send, LookAction::Click, LookResult::read({node("button", "Do not send!")}),
       "outward button Do not send!"},
      {"cancel my order",
       {},
       LookAction::Click,
       LookResult::read({node("button", "Cancel my order")}),
       "outward button Cancel my order"},
      {"cancel alone", {}, LookAction::Click, LookResult::read({node("button", "Cancel")}), "none"},
      {"order", phrases({"order"}), LookAction::Click, LookResult::read({node("button", "Order")}),
       "outward button Order"},
      {"order history", phrases({"order"}), LookAction::Click,
       LookResult::read({node("button", "Order history")}), "none"},
      {"share button", phrases({"share"}), LookAction::Click,
       LookResult::read({node("button", "Share")}), "outward button Share"},
      {"share submenu", phrases({"share"}), LookAction::Click, LookResult::read({menu_share}),
       "none"},
      {"yes, post it", phrases({"post"}), LookAction::Click,
       LookResult::read({node("link", "Yes, post it")}), "outward link Yes, post it"},
      {"learn more about posting", phrases({"post"}), LookAction::Click,
       LookResult::read({node("hyperlink", "Learn more about posting")}), "none"},
      {"split button part skipped", send, LookAction::Click,
       LookResult::read({node("menubutton", "More"), node("splitbutton", "Send")}), "none"},
      {"split button without opener", send, LookAction::Click,
       LookResult::read({node("other"), node("splitbutton", "Send")}), "outward splitbutton Send"},
      {"mismatch on type", send, LookAction::Type, LookResult::mismatch({node("button", "Send")}),
       "unreadable  "},
      {"mismatch on return", {}, LookAction::Return, LookResult::mismatch({}), "unreadable  "},
      {"mismatch on click reads labels", send, LookAction::Click,
       LookResult::mismatch({node("button", "Send")}), "outward button Send"},
      {"unavailable click", send, LookAction::Click, LookResult::unavailable(), "none"},
      {"unavailable type", send, LookAction::Type, LookResult::unavailable(), "unreadable  "},
      {"untrusted return", send, LookAction::Return, LookResult::untrusted(), "unreadable  "},
      {"empty read", send, LookAction::Type, LookResult::read({}), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_text(look_verdict(c.phrases, c.action, c.look)), c.expected) << c.what;
  }
}

// One row for a single name, judged directly under a press kind without a node or an action.
struct NameCase {
  std::vector<OutwardPhrase> phrases;
  PressKind kind;
  std::string name;
  bool outward;
};

TEST(OutwardNameTest, AppliesTheRuleOfTheKind) {
  // With no phrases every phrase rule fails, so the rows using this list test hard_commit alone.
  const auto none = phrases({});
  // Several rows are near pairs that fix a boundary: calculator against account, ablative against
  // bare noun, and a verb three tokens from its noun against one five tokens away.
  const NameCase cases[] = {
      {none, PressKind::kPlainButton, "Hesap makinesi", false},
      {none, PressKind::kPlainButton, "Hesabı kapat", true},
      {none, PressKind::kPlainButton, "Hesap kapat", true},
      {none, PressKind::kPlainButton, "Siparişten vazgeç", true},
      {none, PressKind::kPlainButton, "Sipariş vazgeç", false},
      {none, PressKind::kPlainButton, "Aboneliği iptal et", true},
      {none, PressKind::kPlainButton, "Stop all my weekly paid subscriptions", false},
      {none, PressKind::kPlainButton, "Stop my weekly subscriptions", true},
      {none, PressKind::kPlainButton, "Delete my account", true},
      {none, PressKind::kPopupOpener, "Valider la commande", true},
      {none, PressKind::kPlainButton, "Unsubscribe", true},
      // The folded form: accents and letters decomposition leaves alone.
      {phrases({"send"}), PressKind::kPlainButton, "Sénd", true},
      {phrases({"delete"}), PressKind::kPlainButton, "ᴅᴇʟᴇᴛᴇ", true},
      {phrases({"delete"}), PressKind::kPlainButton, "\u0110elete", true},
      // Ampersand and onayla rules.
      {phrases({"post"}), PressKind::kPopupOpener, "Save & post", true},
      {phrases({"onayla"}), PressKind::kPopupOpener, "Siparişi onayla", true},
      {phrases({"onayla"}), PressKind::kPopupOpener, "Onayla", false},
      // A link whose hard commit begins after its fillers.
      {none, PressKind::kLink, "Yes, then cancel this order for me now", true},
      {phrases({"share"}), PressKind::kLink, "OK share", true},
      {phrases({"share"}), PressKind::kLink, "Ok and yes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outward_name_match(c.phrases, c.kind, c.name), c.outward) << c.name;
  }
}

// Covers both limits of label_limit: the count of words joined by single spaces, and the count of
// raw characters.
TEST(OutwardNameTest, LabelsOverTheLimitsAreNotExamined) {
  const auto send = phrases({"send"});
  // 60 characters of words pass, 61 do not, whatever the spacing.
  std::string sixty = "Send " + std::string(55, 'x');
  // "Send " is 5 characters, so 56 more make 61, one over the limit.
  std::string sixty_one = "Send " + std::string(56, 'x');
  EXPECT_TRUE(outward_name_match(send, PressKind::kPlainButton, sixty));
  EXPECT_TRUE(
      outward_name_match(send, PressKind::kPlainButton, "  Send   " + std::string(55, 'x')));
  EXPECT_FALSE(outward_name_match(send, PressKind::kPlainButton, sixty_one));
  // The accepted label comes back with its tabs and spaces, as collapsing is used only for
  // counting.
  EXPECT_EQ(label_limit("Send\t\t now"), "Send\t\t now");
  // 257 spaces and "Send" make 261 raw characters. The joined words would be only 4, so it is the
  // raw limit of 256 that rejects this label.
  EXPECT_FALSE(label_limit(std::string(257, ' ') + "Send").has_value());
  // Composed before matching.
  EXPECT_EQ(label_limit("Se\u0301nd"), "S\u00e9nd");
}

// Also covers display_clean, both its length cap and its removal of control characters.
TEST(LookRulesTest, SecretAndTextInputRoles) {
  EXPECT_TRUE(is_text_input_role("AXSearchField"));
  EXPECT_TRUE(is_text_input_role("ComboBox"));
  EXPECT_FALSE(is_text_input_role("button"));
  // No secure flag is set, so the role name alone must make this node secret.
  LookNode secure = node("AXSecureTextField");
  EXPECT_TRUE(is_secret_node(secure));
  LookNode code_button = node("button");
  // A code flag on a button must not count, because a button takes no text.
  code_button.code = true;
  EXPECT_FALSE(is_secret_node(code_button));
  EXPECT_EQ(display_clean(std::string(100, 'a')), std::string(80, 'a'));
  // Escape and U+0085 are removed as controls, but the "[1m" after the escape is ordinary text and
  // stays. The outer spaces are trimmed and the inner one is kept.
  EXPECT_EQ(display_clean(" \x1b[1m\u0085 Pay "), "[1m Pay");
}

// Runs one pattern through ICU and through Python and expects the same answer for each text, so no
// expected values are written by hand.
TEST(LookRulesTest, PaymentPatternAgreesWithPythonRe) {
  // Many texts sit on a word boundary: "card no." has "no" as a full word and "cardnotes" does
  // not, while "accnum" and "Liban" hold a marker inside a longer word. The last two contain
  // non-ASCII letters, where case and letter matching could differ between the engines.
  const std::vector<std::string> texts = {
      "cardNumber",    "Card number", "card-no", "card no.", "cardnotes",       "CCNum",
      "cc-exp",        "accnum",      "CVC",     "cvv2",     "cvv23",           "CSC code",
      "Security Code", "IBAN",        "Liban",   "Expiry",   "Cardholder name", "Payment",
      "Name",          "ĆVC",         "ﬁle"};
  // This must stay identical to the pattern in payment_field_pattern; a change made in only one
  // place means the test compares two different expressions.
  const std::string pattern =
      "(?i)card.?(number|num|no\\b)|cardnum|\\bcc.?(num|number|exp|csc|cvv|cvc)|\\bcvc\\b|"
      "\\bcvv2?\\b|\\bcsc\\b|security.?code|\\biban\\b|expir|card.?holder|payment";
  // Reads the texts as a JSON list from standard input, takes the pattern as its first argument
  // and prints a JSON list of booleans in the same order.
  const std::string script =
      "import json, re, sys\n"
      "p = re.compile(sys.argv[1])\n"
      "print(json.dumps([bool(p.search(t)) for t in json.load(sys.stdin)]))\n";
  auto result = test::run_process("/usr/bin/python3", {"python3", "-c", script, pattern},
                                  nlohmann::json(texts).dump());
  // Stops here if Python could not run the script, and prints its error output; parsing the result
  // would make no sense then.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto expected = nlohmann::json::parse(result.out).get<std::vector<bool>>();
  // The loop below indexes both lists with the same i, so their sizes must agree first.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(payment_field_match(texts[i]), expected[i]) << texts[i];
  }
}

}  // namespace
}  // namespace tessary::computer
