/*
 * Pins the exact wording of the phrases for offending values and of the two sentences built around
 * them. One table runs describe() over each kind of value, and the tests after it check that
 * strings and reader numbers give the same phrases through their own entry points. The expected
 * texts are written out in full, so a change in number layout or quoting in the helpers below
 * shows up here too.
 */
#include "base/json/what.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/json/value.hpp"

namespace tessary::json {
namespace {

using std::string_literals::operator""s;

TEST(Describe, NamesEveryKindOfValue) {
  // The C++ type of the argument picks the kind: 3.0 is a double and keeps its ".0", while
  // 18446744073709551616.0, one above the unsigned maximum, can only be a double and takes the
  // exponent form.
  const std::pair<Value, std::string> cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(std::uint64_t{0}), "integer `0`"},
      {Value(std::int64_t{-5}), "integer `-5`"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Value(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Value(3.0), "floating point `3.0`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(0.001), "floating point `0.001`"},
      {Value(1e20), "floating point `1e20`"},
      {Value(1e-7), "floating point `1e-7`"},
      {Value(18446744073709551616.0), "floating point `1.8446744073709552e19`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(std::nan("")), "floating point `NaN`"},
      {Value(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Value(""), R"(string "")"},
      {Value("say \"hi\""), R"(string "say \"hi\"")"},
      {Value("a\\b"), R"(string "a\\b")"},
      {Value("a\tb\rc\nd"), R"(string "a\tb\rc\nd")"},
      {Value("nul\0"s), R"(string "nul\0")"},
      {Value("zero\u200bwidth"), R"(string "zero\u{200b}width")"},
      {Value("e\u0301"), R"(string "e\u{301}")"},
      {Value("caf\u00e9"), "string \"caf\u00e9\""},
      {Value("\x1f\x7f"), R"(string "\u{1f}\u{7f}")"},
      {Value::array(), "sequence"},
      {Value::array({1, 2}), "sequence"},
      {Value::object(), "map"},
      {Value::object({{"k", 1}}), "map"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(describe(value), expected);
  }
}

TEST(Describe, StringsUseDebugQuotingNotJsonEscaping) {
  EXPECT_EQ(describe_string("\x01"), R"(string "\u{1}")");
  EXPECT_EQ(describe_string("\b"), R"(string "\u{8}")");
  EXPECT_EQ(describe_string("tab\t"), describe(Value("tab\t")));
}

// 42 and 42.0 hold the same number, so the kind alone decides between "integer" and "floating
// point".
TEST(DescribeNumber, FollowsTheNumberKind) {
  EXPECT_EQ(describe_number(Number{.kind = Number::Kind::kUnsigned, .u = 42}), "integer `42`");
  EXPECT_EQ(describe_number(Number{.kind = Number::Kind::kSigned, .i = -42}), "integer `-42`");
  EXPECT_EQ(describe_number(Number{.kind = Number::Kind::kFloat, .f = 42.0}),
            "floating point `42.0`");
  EXPECT_EQ(describe_number(Number{.kind = Number::Kind::kFloat, .f = -0.0}),
            "floating point `-0.0`");
  // Only the field of the kind counts.
  EXPECT_EQ(describe_number(Number{.kind = Number::Kind::kSigned, .u = 7, .i = -1, .f = 2.5}),
            "integer `-1`");
}

TEST(InvalidMessages, Format) {
  EXPECT_EQ(invalid_type(describe(Value(-5)), "a string"),
            "invalid type: integer `-5`, expected a string");
  EXPECT_EQ(invalid_value(describe_string("x"), "one of `a`, `b`"),
            R"(invalid value: string "x", expected one of `a`, `b`)");
  // The phrase is inserted as it stands, so a plain word works as well as a result of describe().
  EXPECT_EQ(invalid_type("map", "a sequence"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tessary::json
