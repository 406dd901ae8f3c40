/*
 * These tests pin what the parser makes of a call, from JSON text in to actions or a refusal
 * sentence out. Two helpers carry the work: one returns the refusal for a call that should fail,
 * the other returns the parsed list for a call that should pass. The tests cover the refusal
 * wording, the list form, the single form with its defaults and bounds, and the renaming of keys.
 * Nothing here moves a pointer or needs a screen, so a failure points at parsing alone.
 */
#include "computer/tools/native/native_action.hpp"

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

using Kind = NativeAction::Kind;

json::Value parse_json(std::string_view text) { return json::Value::parse(text); }

// A call that parses yields the word "parsed", which matches no refusal sentence, so a case
// accepted by mistake shows up as a plain string mismatch.
std::string failure(std::string_view arguments) {
  auto parsed = native_actions_parse(parse_json(arguments));
  return parsed ? std::string("parsed") : parsed.error();
}

// The expectation does not stop the test: a refusal is reported with its sentence and an empty
// vector comes back.
std::vector<NativeAction> actions(std::string_view arguments) {
  auto parsed = native_actions_parse(parse_json(arguments));
  EXPECT_TRUE(parsed.has_value()) << arguments << ": " << (parsed ? std::string() : parsed.error());
  return parsed.value_or(std::vector<NativeAction>{});
}

// Builds a list-form call holding n copies of one item, with a comma before each copy except the
// first; n = 2 gives {"actions":[item,item]}.
std::string repeated(std::string_view item, int n) {
  std::string out = R"({"actions":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
  return out + "]}";
}

TEST(NativeParseTest, RefusesWrongCallsWithTheirSentences) {
  // Shared by the list cases whose item is shaped like the single form: a single-form name under
  // "type", an "action" member, or a "coordinate" member.
  const std::string claude =
      "a list of actions takes no Claude-shaped item: send one action per call, {action: "
      "'left_click', coordinate: [x, y]}.";
  // List refusals about an item carry "action i of n: " in front and " Nothing ran." behind, while
  // a wrong list size and the single form give the bare sentence. Some rows fix which check wins:
  // held keys are refused before the unsupported button "back", and before a scroll's missing
  // coordinate. A coordinate written 3.0 is refused although its value is whole. An unknown name
  // is quoted only up to 40 characters, so the 52 letters sent end at the second "n".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"actions":[]})", "send 1 to 12 actions."},
      {repeated(R"({"type":"wait"})", 13), "send 1 to 12 actions."},
      {R"({"actions":{"type":"wait"}})", "send 1 to 12 actions."},
      {R"({"actions":[{"type":"wait"},{"type":"left_click"},{"type":"wait"}]})",
       "action 2 of 3: " + claude + " Nothing ran."},
      {R"({"actions":[{"action":"screenshot"}]})", "action 1 of 1: " + claude + " Nothing ran."},
      {R"({"actions":[{"type":"click","x":1,"y":1,"coordinate":[1,1]}]})",
       "action 1 of 1: " + claude + " Nothing ran."},
      {R"({"actions":[{"type":"click","action":"left_click"}]})",
       "action 1 of 1: an action names itself once: use action or type, not both. send one "
       "action per call, {action: 'left_click', coordinate: [x, y]}. Nothing ran."},
      {R"({"actions":[{"type":"click","x":5,"y":5,"button":"back"}]})",
       "action 1 of 1: click button \"back\" is not supported. Nothing ran."},
      {R"({"actions":[{"type":"click","keys":["shift"],"x":5,"y":5,"button":"back"}]})",
       "action 1 of 1: Holding keys while clicking is not available on the person's Mac. Click, "
       "then use key. Nothing ran."},
      {R"({"actions":[{"type":"click","x":3.0,"y":5}]})",
       "action 1 of 1: click needs x and y in pixels of your latest screenshot. Nothing ran."},
      {R"({"actions":[{"type":"move","x":-1,"y":5}]})",
       "action 1 of 1: move needs x and y in pixels of your latest screenshot. Nothing ran."},
      {R"({"actions":[{"type":"drag","path":[[1,1]]}]})",
       "action 1 of 1: drag needs a path of at least two points. Nothing ran."},
      {R"({"actions":[{"type":"scroll","x":1,"y":1,"scroll_x":0,"scroll_y":"a"}]})",
       "action 1 of 1: scroll needs scroll_x or scroll_y. Nothing ran."},
      {R"({"actions":[{"type":"keypress","keys":["a","b","c","d","e","f"]}]})",
       "action 1 of 1: keypress needs 1 to 5 keys. Nothing ran."},
      {R"({"actions":[{"type":"type","text":""}]})",
       "action 1 of 1: type needs text. Nothing ran."},
      {R"({"actions":["wait"]})", "action 1 of 1: unknown action \"\". Nothing ran."},
      {R"({"action":"zoom","region":[10,10,10,20]})",
       "zoom needs `region`: [x0, y0, x1, y1] with x1 > x0 and y1 > y0."},
      {R"({"action":"left_click","text":"shift","coordinate":[1,1]})",
       "Holding keys while clicking is not available on the person's Mac. Click, then use key."},
      {R"({"action":"triple_click","coordinate":[1]})",
       "triple_click needs `coordinate`: [x, y] in pixels of your latest screenshot."},
      {R"({"action":"left_click_drag","coordinate":[1,1]})",
       "left_click_drag needs `coordinate`: [x, y] in pixels of your latest screenshot."},
      {R"({"action":"scroll","scroll_direction":"Up","coordinate":[1,1]})",
       "scroll needs `scroll_direction`: up, down, left or right."},
      {R"({"action":"scroll","scroll_direction":"up","text":"cmd"})",
       "Holding keys while clicking is not available on the person's Mac. Click, then use key."},
      {R"({"action":"key","text":"  "})", "key needs `text`, like return or cmd+s."},
      {R"({"action":"type","text":7})", "type needs `text`."},
      {R"({"action":"hold_key"})",
       "hold_key is not available on the person's Mac. Use key to press a combination."},
      {R"({"action":"cursor_position"})",
       "cursor_position is not available on the person's Mac. Take a screenshot instead."},
      {R"({"action":"left_mouse_up"})",
       "left_mouse_up is not available on the person's Mac. Use left_click_drag to drag, or "
       "left_click to click."},
      {R"({"action":"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"})",
       "unknown action \"abcdefghijklmnopqrstuvwxyzabcdefghijklmn\"."},
      {"[]", "unknown action \"\"."},
  };
  for (const auto& [arguments, sentence] : cases) {
    EXPECT_EQ(failure(arguments), sentence) << arguments;
  }
  // Twelve is the last accepted length; the table above refuses thirteen.
  EXPECT_EQ(actions(repeated(R"({"type":"wait"})", 12)).size(), 12u);
}

TEST(NativeParseTest, ListItemsBecomeActions) {
  // One item that scrolls on both axes becomes two actions, the vertical one first. The sign picks
  // the direction and the size picks the lines: -50 gives up by 1, and 250 gives right by 3.
  auto scroll = actions(R"({"actions":[{"type":"scroll","x":10,"y":10,"scroll_x":250,
                            "scroll_y":-50}]})");
  ASSERT_EQ(scroll.size(), 2u);
  EXPECT_EQ(std::tie(scroll[0].direction, scroll[0].amount), std::make_tuple("up", 1));
  EXPECT_EQ(std::tie(scroll[1].direction, scroll[1].amount), std::make_tuple("right", 3));
  // However large the distance, one scroll stops at 20 lines.
  EXPECT_EQ(actions(R"({"actions":[{"type":"scroll","x":1,"y":1,"scroll_y":99999}]})")[0].amount,
            20u);

  auto wheel = actions(R"({"actions":[{"type":"click","x":5,"y":5,"button":"wheel"}]})");
  EXPECT_EQ(wheel[0].button, "middle");
  EXPECT_EQ(actions(R"({"actions":[{"type":"double_click","x":5,"y":6}]})")[0].count, 2u);

  // A path keeps just its first and last points, so [9,9] is dropped. A point may be an object or
  // an array, and the third number of [3,4,5] is ignored.
  auto drag = actions(R"({"actions":[{"type":"drag","path":[{"x":1,"y":2},[9,9],[3,4,5]]}]})");
  EXPECT_EQ(std::tie(drag[0].x, drag[0].y, drag[0].to_x, drag[0].to_y),
            std::make_tuple(1, 2, 3, 4));

  // The keys of one keypress are joined with "+" into a single combination after trimming and
  // lower-casing, and an entry that is not a string is skipped. The names here are still key-text
  // names: "backspace" stays as it is, because native_key_combinations renames it to "delete"
  // later.
  const std::pair<std::string, std::string> keypresses[] = {
      {R"(["ctrl","Arrow-Up"])", "ctrl+up"},
      {R"([" DEL "])", "delete"},
      {R"(["BACKSPACE", 5])", "backspace"},
      {R"(["Win","esc","Return"])", "cmd+escape+return"},
  };
  for (const auto& [keys, text] : keypresses) {
    auto key = actions(R"({"actions":[{"type":"keypress","keys":)" + keys + "}]}");
    EXPECT_EQ(key[0].kind, Kind::kKey);
    EXPECT_EQ(key[0].text, text) << keys;
  }
}

TEST(NativeParseTest, SingleActionsTakeTheirDefaultsAndBounds) {
  // A repeat is held between 1 and 16, and one that is not a whole number falls back to 1.
  EXPECT_EQ(actions(R"({"action":"key","text":"a","repeat":0})")[0].repeat, 1u);
  EXPECT_EQ(actions(R"({"action":"key","text":"a","repeat":99})")[0].repeat, 16u);
  EXPECT_EQ(actions(R"({"action":"key","text":"a","repeat":2.5})")[0].repeat, 1u);
  // An explicit 0 is raised to 1 line, whereas a missing amount takes the default of 3.
  auto scroll = actions(R"({"action":"scroll","scroll_direction":"down","scroll_amount":0,
                            "coordinate":[1,1]})");
  EXPECT_EQ(scroll[0].amount, 1u);
  EXPECT_EQ(
      actions(R"({"action":"scroll","scroll_direction":"down","coordinate":[1,1]})")[0].amount, 3u);
  // The parser passes 25 seconds through unchanged; the limit of 10 is applied when the wait runs.
  // A duration that is not a number gives the default of 1.
  EXPECT_EQ(actions(R"({"action":"wait","duration":25})")[0].seconds, 25);
  EXPECT_EQ(actions(R"({"action":"wait","duration":"x"})")[0].seconds, 1);
  // Entries that are not whole numbers from 0 up are dropped before the four corners are read:
  // without "a" and -1, the six entries leave 0, 0, 5000, 5000. The upper corner is not checked
  // against any picture size here.
  auto zoom = actions(R"({"action":"zoom","region":[0,"a",0,5000,-1,5000]})");
  EXPECT_EQ(std::tie(zoom[0].x0, zoom[0].y0, zoom[0].x1, zoom[0].y1),
            std::make_tuple(0, 0, 5000, 5000));
  // Blank text does not count as a held key, so this click is accepted, and the safety_checks
  // member has no effect on it.
  auto click =
      actions(R"({"action":"right_click","text":" ","coordinate":[4,5],"safety_checks":[]})");
  EXPECT_EQ(std::tie(click[0].button, click[0].count, click[0].x), std::make_tuple("right", 1, 4));
}

TEST(NativeParseTest, KeyTextsSplitIntoRenamedCombinations) {
  // Renaming must happen once per key text: "backspace" becomes "delete", and a second pass would
  // turn that into "forwarddelete".
  EXPECT_EQ(native_key_combinations("Control_L+Page_Down BackSpace"),
            (std::vector<std::string>{"ctrl+pagedown", "delete"}));
  // Runs of spaces and tabs separate combinations without producing empty ones, but an empty part
  // after a "+" is kept, so "super_r+" ends as "cmd+".
  EXPECT_EQ(native_key_combinations("  super_r+ Next\tDelete kp_enter "),
            (std::vector<std::string>{"cmd+", "pagedown", "forwarddelete", "enter"}));
  // A combination already in its final names comes through unchanged, as long as none of its parts
  // is itself a name to be renamed.
  EXPECT_EQ(native_key_combination("ctrl+up"), "ctrl+up");
  EXPECT_EQ(native_key_combination("Option+Shift_L+x"), "alt+shift+x");
}

}  // namespace
}  // namespace tessary::computer
