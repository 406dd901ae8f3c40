/*
 * Runs a table of raw frames through browser_input_sanitize and compares each result with the
 * exact object expected, or with a drop. A row pairs the frame with one of three permission sets,
 * so the same frame can appear both allowed and refused. The rows sit mostly at limits: the last
 * accepted length or number, the first rejected one, and the fields that fall back to a default.
 */
#include "computer_browser_ws/browser_input_sanitize.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::computer_browser_ws {
namespace {

using nlohmann::json;

// With neither permission, "take" and "watch" are the types that still pass.
constexpr BrowserInputPermissions kNone{false, false};
// Shows that input alone does not open "paste" and "raise".
constexpr BrowserInputPermissions kInput{true, false};
// Used for paste and raise, and for the malformed frames, so that a drop there cannot come from a
// missing permission.
constexpr BrowserInputPermissions kAll{true, true};

// One row of the table. `name` is printed when a check fails, so it should tell the rows apart.
struct Case {
  const char* name;
  std::string input;
  BrowserInputPermissions permissions;
  std::optional<json> expected;  // nullopt: dropped
};

// Repeats `piece`, which must be one scalar value for the count to hold. A piece may take several
// bytes: 32 times "é" is 64 bytes in UTF-8, yet it passes the limit of 32 that 33 times "a"
// exceeds.
std::string text_of(std::size_t scalars, const char* piece = "a") {
  std::string out;
  for (std::size_t i = 0; i < scalars; ++i) out += piece;
  return out;
}

// To add a rule, add a row with the frame, the permissions and the complete expected object. A key
// left out of the expected object fails the comparison just as a wrong value does, which is how
// the rows prove that extra fields are gone.
TEST(BrowserInputSanitize, RebuildsOnlyWhatTheTablesAllow) {
  // Shared by two rows that differ in permission only. "extra" must vanish, while "button",
  // "clicks" and "mods" are absent and must come back as defaults.
  const std::string mouse =
      R"({"t":"in","kind":"mouse","ev":"down","x":10,"y":20,"w":800,"h":600,"extra":1})";
  // Two rows show the mask on "mods": 33 keeps 1, because 33 is 32 + 1, and 37 keeps 5, because 37
  // is 32 + 5. The values 3.5 and 4294967296 give 0 for another reason: they count as missing.
  const Case cases[] = {
      {"mouse keeps its fields and fills the defaults", mouse, kInput,
       json{{"t", "in"},
            {"kind", "mouse"},
            {"ev", "down"},
            {"button", "none"},
            {"clicks", 0},
            {"x", 10},
            {"y", 20},
            {"w", 800},
            {"h", 600},
            {"mods", 0}}},
      {"mouse needs input permission", mouse, kNone, std::nullopt},
      {"a zero width drops the mouse message",
       R"({"t":"in","kind":"mouse","ev":"down","x":10,"y":20,"w":0,"h":600})", kInput,
       std::nullopt},
      {"a fraction in range passes, bad button and clicks fall back",
       R"({"t":"in","kind":"mouse","ev":"move","button":"x","clicks":4,"x":0.5,"y":8192,"w":1,"h":1.5,"mods":33})",
       kInput,
       json{{"t", "in"},
            {"kind", "mouse"},
            {"ev", "move"},
            {"button", "none"},
            {"clicks", 0},
            {"x", 0.5},
            {"y", 8192},
            {"w", 1},
            {"h", 1.5},
            {"mods", 1}}},
      {"a mouse event outside the list",
       R"({"t":"in","kind":"mouse","ev":"click","x":1,"y":1,"w":1,"h":1})", kInput, std::nullopt},
      {"key mods keep the low five bits and code defaults to empty",
       R"({"t":"in","kind":"key","ev":"down","key":"a","mods":37})", kInput,
       json{{"t", "in"}, {"kind", "key"}, {"ev", "down"}, {"key", "a"}, {"code", ""}, {"mods", 5}}},
      {"fractional mods count as missing",
       R"({"t":"in","kind":"key","ev":"up","key":"a","code":"KeyA","mods":3.5})", kInput,
       json{{"t", "in"},
            {"kind", "key"},
            {"ev", "up"},
            {"key", "a"},
            {"code", "KeyA"},
            {"mods", 0}}},
      {"mods out of range count as missing",
       R"({"t":"in","kind":"key","ev":"up","key":"a","mods":4294967296})", kInput,
       json{{"t", "in"}, {"kind", "key"}, {"ev", "up"}, {"key", "a"}, {"code", ""}, {"mods", 0}}},
      {"a key of 33 characters is dropped",
       R"({"t":"in","kind":"key","ev":"down","key":")" + text_of(33) + R"("})", kInput,
       std::nullopt},
      {"key length counts scalar values",
       R"({"t":"in","kind":"key","ev":"down","key":")" + text_of(32, "é") + R"("})", kInput,
       json{{"t", "in"},
            {"kind", "key"},
            {"ev", "down"},
            {"key", text_of(32, "é")},
            {"code", ""},
            {"mods", 0}}},
      {"wheel", R"({"t":"in","kind":"wheel","x":1,"y":2,"w":3,"h":4,"dx":-8192,"dy":5})", kInput,
       json{{"t", "in"},
            {"kind", "wheel"},
            {"x", 1},
            {"y", 2},
            {"w", 3},
            {"h", 4},
            {"dx", -8192},
            {"dy", 5},
            {"mods", 0}}},
      {"wheel without dy", R"({"t":"in","kind":"wheel","x":1,"y":2,"w":3,"h":4,"dx":1})", kInput,
       std::nullopt},
      {"watch keeps the first two valid tab ids", R"({"t":"watch","tabIds":["a","b c","d","e"]})",
       kNone, json{{"t", "watch"}, {"tabIds", {"a", "d"}}}},
      {"watch skips non-strings and empty ids", R"({"t":"watch","tabIds":[1,"",null]})", kNone,
       json{{"t", "watch"}, {"tabIds", json::array()}}},
      {"watch needs an array", R"({"t":"watch","tabIds":"a"})", kNone, std::nullopt},
      {"take needs nothing", R"({"t":"take","x":1})", kNone, json{{"t", "take"}}},
      {"done needs input", R"({"t":"done"})", kNone, std::nullopt},
      {"done", R"({"t":"done"})", kInput, json{{"t", "done"}}},
      {"text", R"({"t":"in","kind":"text","text":"hi"})", kInput,
       json{{"t", "in"}, {"kind", "text"}, {"text", "hi"}}},
      {"empty text", R"({"t":"in","kind":"text","text":""})", kInput, std::nullopt},
      {"paste needs paste permission", R"({"t":"in","kind":"paste","text":"hi"})", kInput,
       std::nullopt},
      {"paste", R"({"t":"in","kind":"paste","text":"hi"})", kAll,
       json{{"t", "in"}, {"kind", "paste"}, {"text", "hi"}}},
      {"a paste of 2,000 characters passes",
       R"({"t":"in","kind":"paste","text":")" + text_of(2000, "ü") + R"("})", kAll,
       json{{"t", "in"}, {"kind", "paste"}, {"text", text_of(2000, "ü")}}},
      {"a paste of 2,001 characters is dropped",
       R"({"t":"in","kind":"paste","text":")" + text_of(2001) + R"("})", kAll, std::nullopt},
      {"raise", R"({"t":"raise","id":9007199254740991,"kind":"files"})", kAll,
       json{{"t", "raise"}, {"id", 9007199254740991ULL}, {"kind", "files"}}},
      {"raise with a fractional id", R"({"t":"raise","id":1.5,"kind":"term"})", kAll, std::nullopt},
      {"raise needs paste permission", R"({"t":"raise","id":1,"kind":"term"})", kInput,
       std::nullopt},
      {"not JSON", "{\"t\":", kAll, std::nullopt},
      {"not an object", R"(["take"])", kAll, std::nullopt},
      {"unknown kind", R"({"t":"in","kind":"touch"})", kAll, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto out = browser_input_sanitize(c.input, c.permissions);
    if (c.expected) {
      // ASSERT ends the test here, since the next line reads the optional and must not do so when
      // it is empty.
      ASSERT_TRUE(out) << c.name;
      // Objects compare by content, so the order of the keys does not matter, and a signed 10
      // equals an unsigned 10 from the parser.
      EXPECT_EQ(*out, *c.expected) << c.name << ": " << out->dump();
    } else {
      // The streamed text is evaluated only when the check fails, which means `out` holds a value
      // by the time dump() is called.
      EXPECT_FALSE(out) << c.name << ": " << out->dump();
    }
  }
}

}  // namespace
}  // namespace tessary::computer_browser_ws
