/*
 * Checks the parser and the Return classifier through tables of input and expected result. The
 * helper parsed folds a success and both refusals into one string, so a single comparison covers
 * the outcome and the canonical text it carries. The two parser tests differ in the platform flag,
 * which selects the block table.
 */
#include "computer/tools/key_combo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::computer {
namespace {

// "ok:<combination>", "bad" or "blocked:<combination>".
std::string parsed(bool windows, std::string_view text) {
  const auto result = key_combo_parse(windows, text);
  if (result) return "ok:" + *result;
  if (result.error().kind == GateKind::kBadKeyCombination) return "bad";
  // This expectation does not stop the helper, so an unexpected refusal kind is reported as a
  // failure and the text is still compared.
  EXPECT_EQ(result.error().kind, GateKind::kKeysBlocked);
  return "blocked:" + result.error().text;
}

TEST(KeyComboParse, CanonicalFormsAndRefusals) {
  // Several refusals turn on one detail each: "ctrl + s" fails because only the outer ends are
  // trimmed, leaving "ctrl " as a modifier, and "ctrl+=" because that key is accepted only as
  // "equal". "win+l" is in no table and is blocked for its cmd alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Ctrl+Shift+S ", "ok:ctrl+shift+s"},
      {"\u00a0\u3000Ctrl+S\t", "ok:ctrl+s"},  // Unicode white space, not only ASCII
      {"control+control+a", "ok:ctrl+a"},
      {"shift+ctrl+s", "ok:shift+ctrl+s"},
      {"option+opt+alt+x", "ok:alt+x"},
      {"shift+grave", "ok:shift+`"},
      {"esc", "ok:escape"},
      {"enter", "ok:enter"},
      {"comma", "ok:comma"},
      {"ctrl+,", "ok:ctrl+,"},
      {"f12", "ok:f12"},
      {"a+b", "bad"},
      {"ctrl+", "bad"},
      {"+a", "bad"},
      {"f13", "bad"},
      {"ctrl + s", "bad"},
      {"shift+shift+shift+shift+shift+a", "bad"},
      {"ctrl+\u00e9", "bad"},
      {"ctrl+=", "bad"},
      {"", "bad"},
      {"command+backspace", "blocked:cmd+delete"},
      {"win+l", "blocked:cmd+l"},
      {"alt+shift+tab", "blocked:alt+shift+tab"},
      {"ctrl+shift+esc", "blocked:ctrl+shift+escape"},
      {"ctrl+alt+shift+delete", "blocked:ctrl+alt+shift+delete"},
      {"Control+Alt+ForwardDelete", "blocked:ctrl+alt+forwarddelete"},
      {"alt+f4", "blocked:alt+f4"},
      {"alt+space", "blocked:alt+space"},
      {"alt+f5", "ok:alt+f5"},
      {"shift+escape", "ok:shift+escape"},
      {"ctrl+tab", "ok:ctrl+tab"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(true, text), want) << text;
}

TEST(KeyComboParse, BundleTableBlocksItsOwnEntries) {
  // Both orders of ctrl and cmd with f are blocked, yet each refusal keeps the order as written.
  // "alt+tab" passes here, though the Windows table blocks it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cmd+q", "blocked:cmd+q"},
      {"cmd+grave", "blocked:cmd+`"},
      {"cmd+shift+backspace", "blocked:cmd+shift+delete"},
      {"ctrl+cmd+f", "blocked:ctrl+cmd+f"},
      {"cmd+ctrl+f", "blocked:cmd+ctrl+f"},
      {"meta+shift+4", "blocked:cmd+shift+4"},
      {"ctrl+left", "blocked:ctrl+left"},
      {"cmd+s", "ok:cmd+s"},
      {"alt+tab", "ok:alt+tab"},
      {"cmd+shift+6", "ok:cmd+shift+6"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(false, text), want) << text;
  EXPECT_EQ(computer_gate_message(key_combo_parse(false, "cmd+q").error()),
            "The keys cmd+q are blocked on this device: they reach outside the target app.");
}

TEST(ReturnPressKind, PlainModifiedOrNone) {
  // The inputs are already canonical, as return_press_kind expects. "ctrl+shift+return" shows that
  // shift does not make up for another modifier.
  const std::vector<std::pair<std::string, ReturnPress>> cases = {
      {"return", ReturnPress::kPlain},
      {"enter", ReturnPress::kPlain},
      {"shift+enter", ReturnPress::kPlain},
      {"ctrl+return", ReturnPress::kModified},
      {"ctrl+shift+return", ReturnPress::kModified},
      {"shift+alt+enter", ReturnPress::kModified},
      {"tab", ReturnPress::kNone},
      {"escape", ReturnPress::kNone},
      {"shift+comma", ReturnPress::kNone},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(return_press_kind(text), want) << text;
}

}  // namespace
}  // namespace tessary::computer
