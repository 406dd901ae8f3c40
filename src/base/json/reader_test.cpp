/*
 * Checks a JSON reader through its two entrances: parse(), which builds a whole tree, and Reader,
 * which a caller pulls through a text one token at a time. Most tests are tables of inputs run
 * through a short loop, with outcomes turned into plain strings so that a mismatch prints both
 * sides. error_of() is the yardstick: it gives "accepted" or the message with its position, and
 * the later tests hold the skipping and pulling paths to the same answer. The corpus tests also
 * read a directory of JSON files and fail if it holds too few, so a missing checkout cannot pass
 * as success.
 */
#include "base/json/reader.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/source_paths.hpp"

namespace tessary::json {
namespace {

using namespace std::string_literals;

// Folds both outcomes into one string, so a table can compare acceptance and refusal alike.
// "accepted" is no reader message: a text that should fail but parses shows up as a plain
// mismatch. skip_outcome() uses the same word, which lets the two results be compared directly.
std::string error_of(std::string_view text) {
  auto value = parse(text);
  if (value) return "accepted";
  return value.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Numbers

struct NumberCase {
  std::string_view text;
  Number::Kind kind;
  // Just the field that matches the kind is compared. Rows are filled by position, so a signed row
  // must give 0 for u before its own value, and a float row 0 for both u and i.
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The kind follows from spelling and size. Whole numbers without a sign are unsigned up to 2^64 -
// 1, negative ones are signed down to -2^63, and whole numbers past those ends become doubles. A
// fraction or an exponent makes a double even when the value is whole, as with 1E2, which reads as
// 100.0.
TEST(ReaderNumber, KindsAndExactValues) {
  using K = Number::Kind;
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. If integers passed through a double
  // on the way, this row would come back as 9007199254740992.
  const NumberCase cases[] = {
      {"0", K::kUnsigned, 0},
      {"7", K::kUnsigned, 7},
      {"18446744073709551615", K::kUnsigned, kU64Max},
      {"9007199254740993", K::kUnsigned, 9007199254740993ull},
      {"-1", K::kSigned, 0, -1},
      {"-9223372036854775808", K::kSigned, 0, kI64Min},
      {"-9223372036854775807", K::kSigned, 0, kI64Min + 1},
      {"18446744073709551616", K::kFloat, 0, 0, 1.8446744073709552e19},
      {"100000000000000000000", K::kFloat, 0, 0, 1e20},
      {"-9223372036854775809", K::kFloat, 0, 0, -9223372036854775809.0},
      {"1.5", K::kFloat, 0, 0, 1.5},
      {"1E2", K::kFloat, 0, 0, 100},
      {"1e+2", K::kFloat, 0, 0, 100},
      {"0.0", K::kFloat, 0, 0, 0},
      {"2e-2", K::kFloat, 0, 0, 0.02},
      {"0.1", K::kFloat, 0, 0, 0.1},
      {"1e0000000000000000000001", K::kFloat, 0, 0, 10},
      // Halfway between 1 and the next double rounds to even; one more digit rounds up.
      {"1.00000000000000011102230246251565404236316680908203125", K::kFloat, 0, 0, 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", K::kFloat, 0, 0,
       std::nextafter(1.0, 2.0)},
      {"2.2250738585072011e-308", K::kFloat, 0, 0, 2.2250738585072011e-308},
      {"1.7976931348623158e308", K::kFloat, 0, 0, std::numeric_limits<double>::max()},
      {"0.001e311", K::kFloat, 0, 0, 1e308},
      {"4.9e-324", K::kFloat, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", K::kFloat, 0, 0, std::numeric_limits<double>::denorm_min()},
      // Underflow reads as zero.
      {"2.4703282292062327e-324", K::kFloat, 0, 0, 0},
      {"123.456e-789", K::kFloat, 0, 0, 0},
      {"10000e-100000000000000000000", K::kFloat, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    auto n = reader.read_number();
    ASSERT_TRUE(n) << n.error().to_string();
    // The number must be consumed to its last byte. The value alone would not show leftover input,
    // for instance after a long run of zeros in an exponent.
    EXPECT_EQ(reader.offset(), c.text.size());
    // Stops here on a mismatch, because the switch below reads the field that belongs to the
    // expected kind.
    ASSERT_EQ(n->kind, c.kind);
    switch (c.kind) {
      case K::kUnsigned:
        EXPECT_EQ(n->u, c.u);
        break;
      case K::kSigned:
        EXPECT_EQ(n->i, c.i);
        break;
      case K::kFloat:
        // Compared exactly and not within a tolerance: some rows differ from their neighbour by a
        // single step of a double, such as 1.0 and std::nextafter(1.0, 2.0).
        EXPECT_EQ(n->f, c.f);
        // 0.0 and -0.0 compare equal, so the sign of a zero needs a check of its own.
        EXPECT_EQ(std::signbit(n->f), std::signbit(c.f));
        break;
    }
  }
}

// An integer has no minus zero, so "-0" must become a double although it has neither fraction nor
// exponent. Underflow keeps the sign too: -1e-400 is too small for a double and reads as -0.0.
TEST(ReaderNumber, NegativeZeroAndNegativeUnderflowAreMinusZeroDoubles) {
  for (std::string_view text : {"-0", "-0.0", "-0e5", "-1e-400", "-123e-10000000"}) {
    SCOPED_TRACE(text);
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().to_string();
    ASSERT_TRUE(value->is_number_float());
    EXPECT_EQ(value->get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(value->get<double>()));
  }
}

// Carries the kinds of read_number() over to the tree. The second and last elements, 2^64 - 1 and
// 2^64, sit on either side of the step from unsigned to double.
TEST(ReaderNumber, ValueTypesFollowTheNumberKind) {
  auto value = parse("[0, 18446744073709551615, -5, 1.0, 18446744073709551616]");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_TRUE((*value)[1].is_number_unsigned());
  // Being an integer does not rule out being unsigned, so the second half of the check is what
  // tells -5 apart from the elements before it.
  EXPECT_TRUE((*value)[2].is_number_integer() && !(*value)[2].is_number_unsigned());
  EXPECT_EQ((*value)[2].get<std::int64_t>(), -5);
  EXPECT_TRUE((*value)[3].is_number_float());
  EXPECT_TRUE((*value)[4].is_number_float());
}

// ---------------------------------------------------------------------------------------------
// Errors: message and position

TEST(ReaderError, MessagesAndPositions) {
  // Columns count bytes from 1 and usually name the offending byte: in "[1,]" that is the bracket
  // at 4, not the comma. At the end of input the column is that of the last byte read, so "[1,"
  // gives 3, and just after a line feed it is 0. A number out of range is placed at its last byte,
  // and bad UTF-8 at the first byte of the broken sequence. The inputs are owned strings so that
  // the row with an embedded NUL keeps it.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{} // comment", "trailing characters at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[+1]", "expected value at line 1 column 2"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "invalid unicode code point at line 1 column 13"},
      {"\"\\uDC00\\uD800\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid utf-8 in string at line 1 column 2"},
      {"\"ab\xc3\"", "invalid utf-8 in string at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid utf-8 in string at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"a\"\x00"s, "trailing characters at line 1 column 4"},
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"[1,\r\n  2\n", "EOF while parsing a list at line 3 column 0"},
      {"{\"a\":\n  1e999}", "number out of range at line 2 column 7"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(error_of(text), expected) << "input: " << text;
  }
}

// The position is optional. Without one the message is printed alone, with no trailing "at line";
// with one, the pair is line first, then column.
TEST(ReaderError, ToStringWithoutPosition) {
  EXPECT_EQ((ReadError{"missing field `a`", std::nullopt}).to_string(), "missing field `a`");
  EXPECT_EQ((ReadError{"x", Position{2, 5}}).to_string(), "x at line 2 column 5");
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(ReaderString, Escapes) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\uFFFF")", "\xef\xbf\xbf"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
      {R"("x\ny\u0041z")", "x\nyAz"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Declared outside the call because the returned view may point into it, so it has to live as
    // long as the view is used.
    std::string scratch;
    Reader reader(text);
    auto s = reader.read_string(scratch);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(*s, expected);
    // Reading the value is not enough: finish() also confirms that nothing is left after the
    // closing quote.
    EXPECT_TRUE(reader.finish());
  }
}

// A string without escapes is returned as a view of the input, with no copy; one with escapes is
// decoded into the scratch buffer. The first kind therefore depends on the text staying alive, the
// second on scratch not being changed.
TEST(ReaderString, ViewsIntoTheInputUnlessEscaped) {
  const std::string text = R"(["abc", "a\nb"])";
  Reader reader(text);
  // Starts with old content to show that decoding replaces what the buffer holds and does not
  // append to it.
  std::string scratch = "stale";
  ASSERT_TRUE(reader.begin_array());
  // next_element() yields a result around a bool: the outer layer reports errors, the inner one
  // says whether another element follows. It also steps over the comma, so it has to be called
  // before each element is read.
  ASSERT_TRUE(*reader.next_element());
  auto plain = reader.read_string(scratch);
  ASSERT_TRUE(plain);
  // Two bytes in, past the bracket and the opening quote, lies the first letter of abc.
  EXPECT_EQ(plain->data(), text.data() + 2);
  ASSERT_TRUE(*reader.next_element());
  auto escaped = reader.read_string(scratch);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, "a\nb");
  EXPECT_EQ(escaped->data(), scratch.data());
}

// The scan looks at 8 bytes at a time: put each kind of stop byte at every offset of a word.
TEST(ReaderString, StopBytesAtEveryOffset) {
  // Lengths 0 to 19 put the stop byte at each of the eight offsets of a word at least twice, with
  // up to two whole words of plain text before it.
  for (std::size_t n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    const std::string pad(n, 'a');
    std::string decoded;
    EXPECT_TRUE(parse("\"" + pad + "\"").has_value());
    auto v = parse("\"" + pad + "\\t" + pad + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), pad + "\t" + pad);
    v = parse("\"" + pad + "\xc3\xa9" + pad + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), pad + "\xc3\xa9" + pad);
    // One column for the opening quote, n for the padding, and the next is the stop byte: with n =
    // 3 the quote is 1, the padding 2 to 4 and the stop byte 5.
    const std::string col = std::to_string(n + 2);
    EXPECT_EQ(
        error_of("\"" + pad + "\x1f" + pad + "\""),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
    EXPECT_EQ(error_of("\"" + pad + "\x80" + pad + "\""),
              "invalid utf-8 in string at line 1 column " + col);
    // The s suffix matters: a plain "\0" would be taken as an empty C string and add no byte at
    // all.
    EXPECT_EQ(
        error_of("\"" + pad + "\0"s + pad + "\""),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
  }
}

TEST(ReaderString, LongStrings) {
  std::string body(8 << 20, 'x');
  // A body of one repeated letter would hide a block copied from the wrong place. The step of 4099
  // leaves 3 when divided by 8, so the marks wander through all offsets of a word.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  auto v = parse("\"" + body + "\"");
  ASSERT_TRUE(v);
  // Compares through a reference, which spares a copy of the 8 MiB string.
  EXPECT_EQ(v->get_ref<const std::string&>(), body);

  // 0xC3 opens a two-byte sequence and "(" cannot continue it. The error belongs to the lead byte,
  // which comes after the quote and the whole body, hence size + 2.
  auto bad = "\"" + body + "\xc3(\"";
  EXPECT_EQ(error_of(bad),
            "invalid utf-8 in string at line 1 column " + std::to_string(body.size() + 2));
  // The same long body with an escape at its very end, so that all the plain text before it must
  // also arrive in the decoded result.
  v = parse("\"" + body + "\\u00e9\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_ref<const std::string&>(), body + "\xc3\xa9");
}

// ---------------------------------------------------------------------------------------------
// Trees

TEST(ReaderValue, ObjectsKeepTheLastOfARepeatedKeyInByteOrder) {
  // Five members but four keys, as "b" comes twice and its later value wins, even though the type
  // changes from number to string.
  auto v = parse(R"({"b": 1, "a": [true, null], "\u00e9": {}, "b": "two", "B": 3})");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)["b"], "two");
  std::string keys;
  for (const auto& [key, _] : v->items()) keys += key + ",";
  // Order is by unsigned byte value, not by appearance: B is 0x42, a is 0x61, b is 0x62, and the
  // escaped key starts with 0xC3. Comparing as signed chars would move that last key to the front.
  EXPECT_EQ(keys, "B,a,b,\xc3\xa9,");
  EXPECT_EQ((*v)["a"], Value::array({true, nullptr}));
  EXPECT_TRUE((*v)["\xc3\xa9"].is_object());
}

// A document may be a bare scalar. White space means space, tab, carriage return and line feed;
// form feed and vertical tab, which isspace() would let through, are refused as the start of a
// value.
TEST(ReaderValue, TopLevelScalarsAndWhiteSpace) {
  EXPECT_EQ(parse(" \t\r\n true \n").value(), true);
  EXPECT_EQ(parse("null").value(), nullptr);
  EXPECT_EQ(parse("\"s\"").value(), "s");
  EXPECT_EQ(parse("[ ]").value(), Value::array());
  EXPECT_EQ(parse("{ }").value(), Value::object());
  EXPECT_EQ(error_of("\f[]"), "expected value at line 1 column 1");
  EXPECT_EQ(error_of("[\v]"), "expected value at line 1 column 2");
}

TEST(ReaderValue, NestingLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  // The literal 129 ties the test to a limit of 128: that many brackets pass, and the next one is
  // refused at its own column. A change of kMaxDepth has to be followed here.
  EXPECT_EQ(error_of(nested(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 129");
  // None of these brackets is closed, yet the answer is the depth error and not an EOF: the reader
  // must give up at the limit instead of going on to the end of the input.
  EXPECT_EQ(error_of(std::string(100'000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Runs one past the limit on purpose. Each opening is five bytes long, so the brace that is one
  // too many stands at column 5 * 128 + 1 = 641.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects),
            "recursion limit exceeded at line 1 column " + std::to_string(5 * kMaxDepth + 1));
  // The limit counts open containers, not the values read so far.
  std::string wide = "[";
  // No more than three containers are open at once here, while some two thousand are opened in
  // total. A depth count that failed to drop on closing would refuse this.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "0]";
  EXPECT_TRUE(parse(wide));
  // Kept in a named string because the reader works on the caller's text; a temporary would be
  // gone before skip_value() runs.
  const std::string too_deep = nested(kMaxDepth + 1);
  Reader reader(too_deep);
  EXPECT_EQ(reader.skip_value().error().message, "recursion limit exceeded");
}

TEST(ReaderValue, AGivenNestingLimitHoldsForTreesAndSkips) {
  // Both parse() and Reader must honour the option, so each is tried below and above the raised
  // limit.
  const ReadOptions deep{.max_depth = 1000};
  std::string tree;  // nodes with children lists, 400 levels: 800 open containers
  for (int i = 0; i < 400; ++i) tree += R"({"role":"group","children":[)";
  tree += "{}";
  for (int i = 0; i < 400; ++i) tree += "]}";
  EXPECT_TRUE(parse(tree, deep));
  // The same text fails under the default limit, which shows that the option is what let it
  // through.
  EXPECT_FALSE(parse(tree));
  const std::string nested_objects_and_arrays = R"({"a":[)" + tree + "]}";
  // The second argument is the starting offset, given as 0 to reach the options. The wrapper adds
  // two levels to the tree's 801 (800 plus the innermost object), still under 1000.
  Reader skipper(nested_objects_and_arrays, 0, deep);
  EXPECT_EQ(skipper.skip_value().value(), nested_objects_and_arrays);
  // One level past the limit of 1000, and balanced, so that depth is the sole reason to refuse it.
  const std::string past = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_EQ(parse(past, deep).error().message, "recursion limit exceeded");
  Reader past_skipper(past, 0, deep);
  EXPECT_EQ(past_skipper.skip_value().error().message, "recursion limit exceeded");
}

// With the option set, a whole number that fits neither integer type and that a double would have
// to round reads as NaN, so a caller can notice the loss. 18446744073709551617 is 2^64 + 1, while
// the doubles there are 4096 apart. Without the option the same text reads as the nearest double.
TEST(ReaderNumber, InexactWholeNumbersCanReadAsNan) {
  const ReadOptions marking{.inexact_whole_as_nan = true};
  for (std::string_view text :
       {"18446744073709551617", "-9223372036854775809", "123456789012345678901234567890"}) {
    EXPECT_TRUE(std::isnan(parse(text, marking).value().get<double>())) << text;
    EXPECT_FALSE(std::isnan(parse(text).value().get<double>())) << text;
  }
  // Exact doubles, fractions and exponents read as ever.
  EXPECT_EQ(parse("18446744073709551616", marking).value(), 1.8446744073709552e19);
  // This is -2^70, a power of two and so exact as a double, however long its digits are.
  EXPECT_EQ(parse("-1180591620717411303424", marking).value(), -1180591620717411303424.0);
  // The value is again 2^64 + 1, but written with a fraction, and that spelling alone exempts it
  // from the marking. 1e30 below is exempt by its exponent.
  EXPECT_EQ(parse("18446744073709551617.0", marking).value(), 1.8446744073709552e19);
  EXPECT_EQ(parse("1e30", marking).value(), 1e30);
  // Fits the unsigned type, so no double is involved and nothing can be lost.
  EXPECT_EQ(parse("18446744073709551615", marking).value(), 18446744073709551615u);
}

// ---------------------------------------------------------------------------------------------
// The pull interface

TEST(ReaderPull, WalksAnObject) {
  // Shows the order of calls for an object: begin_object(), then next_key() before each value,
  // with every value read or skipped before the next key is asked for. The second key is written
  // with an escape and must still be delivered as "name".
  const std::string text = R"( {"id": 42, "n\u0061me": "x", "tags": [1, {"k": []}], "z": null} )";
  Reader reader(text);
  std::string scratch;
  ASSERT_EQ(reader.peek().value(), ValueKind::kObject);
  ASSERT_TRUE(reader.begin_object());

  auto key = reader.next_key(scratch);
  // Two layers are checked: the outer one is false on a syntax error, the inner one is empty at
  // the closing brace.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "id");
  // Offset 3 is the "i" of id, after the space, the brace and the quote.
  EXPECT_EQ((*key)->data(), text.data() + 3);  // matched in place
  ASSERT_EQ(reader.peek().value(), ValueKind::kNumber);
  EXPECT_EQ(reader.read_number()->u, 42u);

  key = reader.next_key(scratch);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "name");
  // The key just read may live in the same scratch buffer, so it is compared before scratch is
  // handed on for the value.
  EXPECT_EQ(reader.read_string(scratch).value(), "x");

  key = reader.next_key(scratch);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "tags");
  auto span = reader.skip_value();
  ASSERT_TRUE(span);
  // The raw text comes back with its inner spacing intact, which lets a caller keep a value now
  // and parse it later.
  EXPECT_EQ(*span, R"([1, {"k": []}])");

  key = reader.next_key(scratch);
  ASSERT_TRUE(key && *key);
  ASSERT_EQ(reader.peek().value(), ValueKind::kNull);
  EXPECT_TRUE(reader.read_null());
  key = reader.next_key(scratch);
  ASSERT_TRUE(key);
  // The end of the object is a success with no key in it, not an error.
  EXPECT_FALSE(key->has_value());
  EXPECT_TRUE(reader.finish());
  // finish() has also consumed the space after the closing brace, so the offset is at the very
  // end.
  EXPECT_EQ(reader.offset(), text.size());
}

TEST(ReaderPull, ArraysAndScalars) {
  Reader reader("[true, false, [], -3, \"s\"]");
  std::string scratch;
  ASSERT_TRUE(reader.begin_array());
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(reader.read_bool().value(), true);
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(reader.read_bool().value(), false);
  ASSERT_TRUE(*reader.next_element());
  ASSERT_TRUE(reader.begin_array());
  // The first call inside the empty inner array answers false and takes its closing bracket. The
  // next call then belongs to the outer array again.
  EXPECT_FALSE(*reader.next_element());
  ASSERT_TRUE(*reader.next_element());
  EXPECT_EQ(reader.read_number()->i, -3);
  ASSERT_TRUE(*reader.next_element());
  // Building a tree value in the middle of a pull is allowed; the reader goes on after it as
  // usual.
  EXPECT_EQ(reader.read_value().value(), "s");
  EXPECT_FALSE(*reader.next_element());
  EXPECT_TRUE(reader.finish());
}

// next_plain_key() takes a plain key or the closing brace, and leaves everything else where it is
// for next_key() to read or refuse.
TEST(ReaderPull, PlainKeysOnlyAndTheRestLeftForNextKey) {
  struct Case {
    std::string_view text;  // the object's members after its "{" and one member "a":1
    Reader::PlainKey found;
    std::string_view key;
  };
  // Space around the comma, key and colon still counts as plain. An escape or a non-ASCII byte in
  // the key does not, nor does a missing comma or colon or an unclosed quote; those go to
  // next_key().
  const Case cases[] = {
      {R"(,"b":2})", Reader::PlainKey::kKey, "b"},
      {" ,\t\"b\" \n: 2}", Reader::PlainKey::kKey, "b"},
      {R"(,"":2})", Reader::PlainKey::kKey, ""},
      {" }", Reader::PlainKey::kEnd, ""},
      {R"(,"\u0062":2})", Reader::PlainKey::kCareful, ""},
      {",\"caf\xC3\xA9\":2}", Reader::PlainKey::kCareful, ""},
      {R"(,})", Reader::PlainKey::kCareful, ""},
      {R"("b":2})", Reader::PlainKey::kCareful, ""},
      {R"(,"b" 2})", Reader::PlainKey::kCareful, ""},
      {R"(,"b)", Reader::PlainKey::kCareful, ""},
  };
  for (const Case& c : cases) {
    const std::string text = "{\"a\":1" + std::string(c.text);
    Reader reader(text);
    std::string scratch;
    ASSERT_TRUE(reader.begin_object());
    std::string_view key;
    // The first key comes straight after the brace and so without a comma. Later ones need it,
    // which is why the row that starts with "b" directly is not taken as plain.
    ASSERT_EQ(reader.next_plain_key(key), Reader::PlainKey::kKey);
    ASSERT_EQ(key, "a");
    ASSERT_TRUE(reader.skip_value());
    const std::size_t before = reader.offset();
    // A marker value: if the call gives up it must not have written to the caller's key.
    key = "unchanged";
    const Reader::PlainKey found = reader.next_plain_key(key);
    EXPECT_EQ(found, c.found) << text;
    if (found == Reader::PlainKey::kKey) {
      EXPECT_EQ(key, c.key) << text;
      // After a plain key the colon has been consumed too, so the reader stands before the value
      // and can skip it at once.
      EXPECT_TRUE(reader.skip_value()) << text;
    } else if (found == Reader::PlainKey::kCareful) {
      EXPECT_EQ(key, "unchanged") << text;
      EXPECT_EQ(reader.offset(), before) << text;
      // next_key() reads it as ever: the escaped key, or the error.
      const auto careful = reader.next_key(scratch);
      if (careful) {
        // Several of these rows are malformed, so an error is fine here. Success without a key is
        // not: it would mean that text such as ",}" had been taken for a proper end.
        EXPECT_TRUE(*careful) << text;
      }
    }
  }
}

// The span runs from the first to the last byte of the value, without the white space around it.
// What follows, such as the "x" or the comma in the rows, is left alone, since it is for the
// caller to judge.
TEST(ReaderPull, SkipValueChecksAndReturnsTheExactText) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"  42 ", "42"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"[1,[2,[3]],{\"a\":{\"b\":null}}]x", "[1,[2,[3]],{\"a\":{\"b\":null}}]"},
      {"{}", "{}"},
      {"-0.5e3,", "-0.5e3"},
  };
  for (const auto& [text, span] : good) {
    Reader reader(text);
    auto s = reader.skip_value();
    ASSERT_TRUE(s) << text << ": " << s.error().to_string();
    EXPECT_EQ(*s, span);
  }
  // Skipping checks as much as reading does.
  for (std::string_view text :
       {"[1,]", "{\"a\":1e400}", "[\"\\uD800\"]", "{\"\xff\":1}", "[{]", "{\"a\" 1}", "[1"}) {
    Reader reader(text);
    auto s = reader.skip_value();
    ASSERT_FALSE(s) << text;
    // Compares the whole error, position as well as message, with the one parse() gives.
    EXPECT_EQ(s.error(), parse(text).error()) << text;
  }
}

TEST(ReaderPull, CallerErrorsArePositioned) {
  const std::string text = "{\"a\":\n  \"x\"  , \"b\": 1}";
  Reader reader(text);
  std::string scratch;
  ASSERT_TRUE(reader.begin_object());
  ASSERT_TRUE(*reader.next_key(scratch));
  ASSERT_TRUE(reader.skip_value());
  // After the consumed value, then at the next byte that is not white space.
  EXPECT_EQ(reader.error_here("invalid type").to_string(), "invalid type at line 2 column 5");
  EXPECT_EQ(reader.position(), (Position{2, 5}));
  EXPECT_EQ(reader.error_at_next("odd").to_string(), "odd at line 2 column 8");

  Reader at_end("[1]\n");
  ASSERT_TRUE(at_end.skip_value());
  // With nothing but a line feed left, the next byte is the end of input, which is placed at
  // column 0 of the new line.
  EXPECT_EQ(at_end.error_at_next("missing").to_string(), "missing at line 2 column 0");
}

TEST(ReaderPull, StartsAtAnOffsetButCountsPositionsFromTheStart) {
  const std::string text = "xx\n{\"a\": tru}";
  Reader reader(text, 3);
  auto v = reader.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "expected ident at line 2 column 10");
  Reader second(text, 3);
  EXPECT_EQ(second.peek().value(), ValueKind::kObject);
  // peek() names the kind of the next value without consuming it.
  EXPECT_EQ(second.offset(), 3u);
}

TEST(ReaderFindMember, OffsetOfTheLastMatchingMember) {
  const std::string doc = R"({"type": "a", "data": {"type": 1}, "type" : "b"})";
  // The "type" inside "data" must not match, as only the members of the outermost object count. Of
  // the two at that level the later one wins, in keeping with how parse() treats repeated keys.
  auto at = find_member(doc, "type");
  ASSERT_TRUE(at);
  EXPECT_EQ(doc.substr(*at, 3), "\"b\"");
  at = find_member(doc, "data");
  ASSERT_TRUE(at);
  EXPECT_EQ(doc[*at], '{');
  // Keys are compared after decoding, so the escaped spelling matches. The offset counts raw
  // bytes, in which the escape takes six, and so the 5 is at 14.
  EXPECT_EQ(find_member(R"({"t\u0079pe": 5})", "type"), std::optional<std::size_t>(14));

  EXPECT_FALSE(find_member(doc, "missing"));
  EXPECT_FALSE(find_member(R"(["type", 1])", "type"));
  // The member is found before the error is reached, yet the answer is empty. The search has to
  // read to the end of the document, both to check it and to find the last match.
  EXPECT_FALSE(find_member(R"({"type": 1,})", "type"));
  EXPECT_FALSE(find_member(R"({"type": 1} x)", "type"));
  EXPECT_FALSE(find_member("", "type"));
}

// ---------------------------------------------------------------------------------------------
// The JSONTestSuite parsing corpus

struct Decision {
  bool accept;
  // Compared without a position. Left empty for accepted files, where it is not looked at.
  std::string_view error;  // message when refused
  // Shown when a file's outcome differs from the decision, to tell the reader of the failure why
  // it was decided so.
  std::string_view reason;
};

// Every i_ file of the corpus, decided.
const std::map<std::string, Decision, std::less<>>& implementation_defined() {
  // Static, so that the reference returned stays valid and the table is built a single time.
  static const std::map<std::string, Decision, std::less<>> table = {
      {"i_number_double_huge_neg_exp.json", {true, "", "underflow reads as 0"}},
      {"i_number_huge_exp.json", {false, "number out of range", "overflows to infinity"}},
      {"i_number_neg_int_huge_exp.json", {false, "number out of range", "overflows"}},
      {"i_number_pos_double_huge_exp.json", {false, "number out of range", "overflows"}},
      {"i_number_real_neg_overflow.json", {false, "number out of range", "overflows"}},
      {"i_number_real_pos_overflow.json", {false, "number out of range", "overflows"}},
      {"i_number_real_underflow.json", {true, "", "underflow reads as 0"}},
      {"i_number_too_big_neg_int.json", {true, "", "too big for i64: a double"}},
      {"i_number_too_big_pos_int.json", {true, "", "too big for u64: a double"}},
      {"i_number_very_big_negative_int.json", {true, "", "too big for i64: a double"}},
      {"i_object_key_lone_2nd_surrogate.json",
       {false, "invalid unicode code point", "lone trailing surrogate"}},
      {"i_string_1st_surrogate_but_2nd_missing.json",
       {false, "lone leading surrogate in hex escape", "lone leading surrogate"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       {false, "invalid unicode code point", "high surrogate then no low one"}},
      {"i_string_UTF-16LE_with_BOM.json", {false, "expected value", "UTF-16 and BOM"}},
      {"i_string_UTF-8_invalid_sequence.json", {false, "invalid utf-8 in string", "bad UTF-8"}},
      {"i_string_UTF8_surrogate_U+D800.json",
       {false, "invalid utf-8 in string", "UTF-8 encoded surrogate"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       {false, "unexpected end of hex escape", "high surrogate then another escape"}},
      {"i_string_incomplete_surrogate_pair.json",
       {false, "invalid unicode code point", "lone trailing surrogate"}},
      {"i_string_incomplete_surrogates_escape_valid.json",
       {false, "invalid unicode code point", "two high surrogates"}},
      {"i_string_invalid_lonely_surrogate.json",
       {false, "lone leading surrogate in hex escape", "lone leading surrogate"}},
      {"i_string_invalid_surrogate.json",
       {false, "lone leading surrogate in hex escape", "high surrogate then text"}},
      {"i_string_invalid_utf-8.json", {false, "invalid utf-8 in string", "bad UTF-8"}},
      {"i_string_inverted_surrogates_U+1D11E.json",
       {false, "invalid unicode code point", "low surrogate first"}},
      {"i_string_iso_latin_1.json", {false, "invalid utf-8 in string", "Latin-1 is not UTF-8"}},
      {"i_string_lone_second_surrogate.json",
       {false, "invalid unicode code point", "lone trailing surrogate"}},
      {"i_string_lone_utf8_continuation_byte.json",
       {false, "invalid utf-8 in string", "bad UTF-8"}},
      {"i_string_not_in_unicode_range.json", {false, "invalid utf-8 in string", "above U+10FFFF"}},
      {"i_string_overlong_sequence_2_bytes.json",
       {false, "invalid utf-8 in string", "overlong UTF-8"}},
      {"i_string_overlong_sequence_6_bytes.json",
       {false, "invalid utf-8 in string", "overlong UTF-8"}},
      {"i_string_overlong_sequence_6_bytes_null.json",
       {false, "invalid utf-8 in string", "overlong UTF-8"}},
      {"i_string_truncated-utf-8.json", {false, "invalid utf-8 in string", "truncated UTF-8"}},
      {"i_string_utf16BE_no_BOM.json", {false, "expected value", "UTF-16"}},
      {"i_string_utf16LE_no_BOM.json", {false, "expected value", "UTF-16"}},
      {"i_structure_500_nested_arrays.json",
       {false, "recursion limit exceeded", "deeper than kMaxDepth"}},
      {"i_structure_UTF-8_BOM_empty_object.json", {false, "expected value", "BOM"}},
  };
  return table;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, which matters for files with carriage returns, NULs
  // or UTF-16 and for the positions in messages. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The prefix of a file name decides what is expected: y_ must be accepted, n_ refused, and i_ is
// settled by the table. Table and directory are checked against each other both ways, so a new i_
// file needs a row and a row whose file has gone is reported.
TEST(ReaderCorpus, JsonTestSuite) {
  const std::filesystem::path dir =
      std::filesystem::path(test::vectors_dir()) / "json-test-suite" / "test_parsing";
  // Stops with the path in the message; without this the directory iterator below would throw on a
  // missing directory.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const auto& table = implementation_defined();
  std::set<std::string, std::less<>> seen;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".json")) continue;
    ++files;
    const std::string text = read_file(entry.path());
    const auto value = parse(text);
    if (name.starts_with("y_")) {
      // The streamed part is evaluated just when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(value) << name << ": " << value.error().to_string();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(value) << name << " was accepted";
    } else if (name.starts_with("i_")) {
      seen.insert(name);
      const auto it = table.find(name);
      if (it == table.end()) {
        ADD_FAILURE() << name << " is not decided in the table";
        continue;
      }
      EXPECT_EQ(value.has_value(), it->second.accept) << name << ": " << it->second.reason;
      // When one side accepts and the other refuses, the check above has already reported it, and
      // there are no two messages to compare.
      if (!value && !it->second.accept) {
        EXPECT_EQ(value.error().message, it->second.error) << name;
      }
    } else {
      ADD_FAILURE() << "unexpected file " << name;
    }
  }
  // A loop over an empty or half-filled directory would pass without testing anything.
  EXPECT_GT(files, 300u);
  for (const auto& [name, _] : table) EXPECT_TRUE(seen.contains(name)) << name << " is gone";
}

// skip_value() takes a one-pass path for plainly well-formed values and the careful path for
// everything else; both must accept and refuse exactly what parse() does, with its messages.
std::string skip_outcome(std::string_view text) {
  Reader reader(text);
  // Errors inside the value are reported first and trailing characters after it second, which is
  // the order in which parse() meets them.
  auto skipped = reader.skip_value();
  if (!skipped) return skipped.error().to_string();
  if (auto done = reader.finish(); !done) return done.error().to_string();
  // At this point the text is known to be one value with white space around it, so trimming gives
  // the span to expect. For "  42 " first is 2 and last is 3, and the span is the two bytes of 42.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || *skipped != text.substr(first, last + 1 - first)) {
    // Matches nothing that error_of() returns, so a wrong span fails the comparison even when both
    // sides accept the text.
    return "skipped another span";
  }
  return "accepted";
}

TEST(ReaderCorpus, SkipValueAgreesWithParse) {
  const std::filesystem::path dir =
      std::filesystem::path(test::vectors_dir()) / "json-test-suite" / "test_parsing";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    ++files;
    const std::string text = read_file(entry.path());
    // File names are not consulted here: parse() is the reference, and both its acceptance and its
    // exact message must be matched.
    EXPECT_EQ(skip_outcome(text), error_of(text)) << entry.path().filename();
  }
  EXPECT_GT(files, 300u);

  const auto nested = [](std::size_t depth, std::string_view open, std::string_view inner,
                         std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
  };
  // Chosen around the points where a quick pass could go wrong: depth right at the limit and one
  // past it, numbers near the range of a double, cut-off literals, escapes, and broken UTF-8. 127
  // objects around an empty array make 128 levels and pass; 128 of them do not.
  const std::string cases[] = {
      nested(kMaxDepth, "[", "", "]"),
      nested(kMaxDepth + 1, "[", "", "]"),
      nested(kMaxDepth - 1, "{\"a\":", "[]", "}"),
      nested(kMaxDepth, "{\"a\":", "[]", "}"),
      nested(kMaxDepth, "[1,", "2", "]"),
      "[" + std::string(200, '9') + "e99]",
      "[" + std::string(201, '9') + "e99]",
      "[1e308, 1e309, -1e-999]",
      "[1e309]",
      "[0.000000000000000000000000000000000000000001e-400]",
      "1e",
      "[-]",
      "[01]",
      "[1.]",
      "[1.e5]",
      "{\"a\":tru}",
      "[nul]",
      "[falsey]",
      "[\"\\u00e9\\n\\t\\/\\\"\", \"\\uD83D\\uDE00\", \"\\uDE00\"]",
      "[\"\\uD83D\\n\"]",
      "[\"\\u12G4\"]",
      "[\"\\x\"]",
      "[\"caf\xC3\xA9\", \"\xC3\"]",
      "[\"a\\n\xC3\xA9\\t\xE2\x82\"]",
      "[\"tab\there\"]",
      " { \"k\" : [ 1 , { } , [ ] , \"\" ] , \"m\" : { \"n\" : null } } ",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\"}",
      "{1:2}",
      "[1,2",
      "{\"a\":[1,{\"b\":\"",
      "[] []",
      "[\n1,\n2,\n]",
  };
  for (const std::string& text : cases) EXPECT_EQ(skip_outcome(text), error_of(text)) << text;
}

// read_string(), skip_value() and next_key() scan plain ASCII eight bytes at a time before any
// careful pass: each kind of stop byte at every offset of a word must give what parse() gives.
TEST(ReaderCorpus, PullPathsAgreeWithParseAtEveryOffset) {
  // The "string " prefix keeps a decoded value apart from an error message. The text is copied out
  // because the view may point into scratch, which ends with the lambda.
  const auto string_outcome = [](std::string_view text) -> std::string {
    Reader reader(text);
    std::string scratch;
    auto read = reader.read_string(scratch);
    if (!read) return read.error().to_string();
    if (auto done = reader.finish(); !done) return done.error().to_string();
    return "string " + std::string(*read);
  };
  const auto key_outcome = [](std::string_view text) -> std::string {
    Reader reader(text);
    std::string scratch;
    if (auto begun = reader.begin_object(); !begun) return begun.error().to_string();
    auto key = reader.next_key(scratch);
    if (!key) return key.error().to_string();
    if (auto skipped = reader.skip_value(); !skipped) return skipped.error().to_string();
    // A second call must succeed and find no key. It also consumes the closing brace, without
    // which finish() would complain.
    if (auto end = reader.next_key(scratch); !end || *end) return "more members";
    if (auto done = reader.finish(); !done) return done.error().to_string();
    return "key " + std::string(key->value_or("-"));
  };
  // The empty entry is the control, with nothing to stop at. A quote ends the string early, and a
  // lone backslash turns the next byte into an escape: with no padding that byte is the closing
  // quote, so the string never ends.
  const std::string stops[] = {"",    "\\t",     "\xc3\xa9", "\x1f", "\x80",
                               "\0"s, "\\u00e9", "\"",       "\\",   "\xe2\x82"};
  for (std::size_t n = 0; n < 20; ++n) {
    const std::string pad(n, 'a');
    for (const std::string& stop : stops) {
      const std::string string = "\"" + pad + stop + pad + "\"";
      SCOPED_TRACE(string);
      auto parsed = parse(string);
      EXPECT_EQ(string_outcome(string),
                parsed ? "string " + parsed->get<std::string>() : error_of(string));
      EXPECT_EQ(skip_outcome(string), error_of(string));
      // The same string used as a key. The brace in front moves it by one byte, so the stops fall
      // on other offsets than in the bare string.
      const std::string object = "{" + string + ":1}";
      auto tree = parse(object);
      EXPECT_EQ(key_outcome(object), tree ? "key " + tree->begin().key() : error_of(object));
    }
    // One to twenty digits, so the end of the digit run also falls on every offset of a word. The
    // longest, 12222222222222222222, still fits in 64 unsigned bits.
    const std::string number = "1" + std::string(n, '2');
    for (const std::string& tail : {""s, ".5"s, "e1"s, "x"s, " "s}) {
      EXPECT_EQ(skip_outcome(number + tail), error_of(number + tail)) << number + tail;
    }
  }
}

// The corpus run checks that this file is accepted; here the resulting tree is checked as well, to
// pin down which of the values survives.
TEST(ReaderCorpus, DuplicatedKeyKeepsTheLastValue) {
  const std::filesystem::path file = std::filesystem::path(test::vectors_dir()) /
                                     "json-test-suite" / "test_parsing" /
                                     "y_object_duplicated_key.json";
  auto value = parse(read_file(file));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Value::object({{"a", "c"}}));
}

}  // namespace
}  // namespace tessary::json
