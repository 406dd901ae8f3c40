/*
 * Tests the JSON writers and their length counters against written-out texts, the project's own
 * reader and a separate encoder in Python. Most cases write a value and also count it, because the
 * two must agree to the byte. Hand-picked tables cover the edges of escaping and number layout,
 * loops cover each byte value and short byte strings, and RandomValues feeds whole documents to
 * the last two checks. Its seeds are fixed, so the engine yields the same raw numbers on each run.
 */
#include "base/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/text/utf8.hpp"

namespace tessary::json {
namespace {

using std::string_literals::operator""s;

std::string written_string(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

// The counter leaves out the two quotes, so comparisons with written_string() add 2 or strip the
// quotes first.
std::size_t escaped_length(std::string_view text) {
  std::size_t counter = 0;
  json_string_escaped_length(text, counter);
  return counter;
}

std::size_t encoded_length(const Value& value) {
  std::size_t counter = 0;
  json_value_encoded_length(value, counter);
  return counter;
}

// Same type and same value; doubles compare by bits so -0.0 and 0.0 differ, and 3 differs
// from 3.0 (the library's own == treats both pairs as equal).
bool same(const Value& a, const Value& b) {
  // Signedness is part of the type, so an unsigned 1 and a signed 1 differ here. This catches a
  // reader or writer that changes the kind of a number while keeping its value.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      // Uses one call level per nesting level, which suits the bounded documents of RandomValues
      // but not a value nested 200000 deep.
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects iterate in key order and have equal sizes, so equal objects pair up member by
      // member and ia cannot run past its end.
      auto ia = a.items().begin();
      for (auto ib = b.items().begin(); ib != b.items().end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      // The types are already equal, so the library's == has no mixed number kinds to convert
      // here.
      return a == b;
  }
}

TEST(WriteString, EscapesExactlyTheRequiredBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"x\0y"s, R"("x\u0000y")"},
      {"\x0b\x0e\x1a", R"("\u000b\u000e\u001a")"},
      {"\x7f", "\"\x7f\""},
      {"/<>'", R"("/<>'")"},
      {"é\u200b\u2028😀\U0010FFFF", "\"é\u200b\u2028😀\U0010FFFF\""},
      {"run \"one\" and \\two\\ end", R"("run \"one\" and \\two\\ end")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written_string(c.in), c.out) << c.out;
    EXPECT_EQ(escaped_length(c.in) + 2, c.out.size()) << c.out;
  }
}

TEST(WriteString, EveryByteValueHasTheRightEscapeAndLength) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = written_string(in);
    std::string expected;
    // The expected escape is spelled out here instead of being taken from the writer's table, so a
    // wrong table entry cannot confirm itself.
    switch (b) {
      case '"':
        expected = R"(\")";
        break;
      case '\\':
        expected = R"(\\)";
        break;
      case '\b':
        expected = R"(\b)";
        break;
      case '\t':
        expected = R"(\t)";
        break;
      case '\n':
        expected = R"(\n)";
        break;
      case '\f':
        expected = R"(\f)";
        break;
      case '\r':
        expected = R"(\r)";
        break;
      default: {
        if (b < 0x20) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", b);
          expected = "\\u00"s + hex;
        } else if (b >= 0x80) {
          expected = "\uFFFD";  // a lone byte of a multi-byte sequence is never valid
        } else {
          expected = in;
        }
      }
    }
    EXPECT_EQ(out, "\"" + expected + "\"") << b;
    EXPECT_EQ(escaped_length(in), expected.size()) << b;
  }
}

// Plain bytes are passed over eight at a time: a byte that needs work is found at every place in
// and after such a word, with plain bytes on both sides.
TEST(WriteString, EveryByteValueAtEveryPlaceOfALongerText) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone(1, static_cast<char>(b));
    const std::string written = written_string(alone);
    // Drops the quotes and keeps what the byte turns into: six characters for 0x01, the three
    // bytes of U+FFFD for a byte from 0x80 up.
    const std::string escaped = written.substr(1, written.size() - 2);
    // Counted from the start of the text, places 0 to 7 and 8 to 15 fill two eight-byte words, and
    // 16 and 17 lie in the rest. Even at 17 two plain bytes still follow.
    for (std::size_t at = 0; at <= 17; ++at) {
      // The filler 'p' cannot continue a multi-byte sequence, so a byte from 0x80 up is replaced
      // here exactly as when it stands alone.
      std::string in(20, 'p');
      in[at] = static_cast<char>(b);
      const std::string expected = "\"" + in.substr(0, at) + escaped + in.substr(at + 1) + "\"";
      EXPECT_EQ(written_string(in), expected) << b << " at " << at;
      EXPECT_EQ(escaped_length(in), expected.size() - 2) << b << " at " << at;
    }
  }
}

// The writer's output for any bytes is the output for the reader's lossy form of them, so it is
// always UTF-8, and the counter stays exact on every invalid sequence.
TEST(WriteString, InvalidUtf8IsWrittenAsTheLossyFormAndCountedExactly) {
  // Besides sequences cut short, the cases hold a surrogate (ED A0 80), an overlong slash (C0 AF)
  // and a value above U+10FFFF (F4 90 80 80). A literal is split where the next letter would
  // otherwise be read as another digit of the hex escape.
  const std::string cases[] = {
      "\xFF\xFE"s,
      "arg\xFF\xFE"s,
      "\xC3"s,
      "\xC3("s,
      "\xE2\x82"s,
      "\xE2\x82\xAC\xE2"s,
      "\xF0\x9F\x98"s,
      "\xED\xA0\x80"s,
      "\xC0\xAF"s,
      "\xF4\x90\x80\x80"s,
      "\xF8\x88\x80\x80\x80"s,
      "/home/\xE9t\xE9\n"s,
      "\x80\x80\x80"
      "a\"\xBF"s,
  };
  for (const std::string& in : cases) {
    const std::string lossy = text::utf8_lossy(in);
    EXPECT_EQ(written_string(in), written_string(lossy)) << testing::PrintToString(in);
    EXPECT_TRUE(text::utf8_validate(written_string(in))) << testing::PrintToString(in);
    EXPECT_EQ(escaped_length(in) + 2, written_string(in).size()) << testing::PrintToString(in);
  }
  // FF and FE can never start a sequence, so each one is replaced separately.
  EXPECT_EQ(written_string("a\xFF\xFE"
                           "b"),
            "\"a\uFFFD\uFFFD"
            "b\"");
  // E2 82 is a valid beginning that lacks its third byte, so the two bytes together become a
  // single U+FFFD. The escaped length is then 3 - 2 + 3 = 4: three bytes for the replacement and
  // one for the parenthesis.
  EXPECT_EQ(written_string("\xE2\x82("), "\"\uFFFD(\"");
  EXPECT_EQ(written_string("\xF0\x9F\x98\x80"), "\"\U0001F600\"");

  // Every string of up to four bytes drawn from the bytes that open, continue or break a
  // sequence at its boundaries.
  const unsigned char bytes[] = {0x00, 0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::string in;
  // Visits the strings depth first and checks each prefix before extending it, the empty string
  // included. With 22 bytes and four levels that makes 1 + 22 + 484 + 10648 + 234256 = 245411
  // strings. All calls share `in`, so each push must be undone by its pop before the next byte is
  // tried.
  std::function<void(int)> walk = [&](int depth) {
    const std::string out = written_string(in);
    ASSERT_EQ(out, written_string(text::utf8_lossy(in))) << testing::PrintToString(in);
    ASSERT_EQ(escaped_length(in) + 2, out.size()) << testing::PrintToString(in);
    if (depth == 4) return;
    for (unsigned char b : bytes) {
      in.push_back(static_cast<char>(b));
      walk(depth + 1);
      in.pop_back();
    }
  };
  walk(0);
}

TEST(WriteString, AppendsToTheBufferAndCounterAdds) {
  std::string out = "prefix:";
  write_string(out, "a\nb");
  EXPECT_EQ(out, R"(prefix:"a\nb")");
  // A start of 10 shows that the counter is added to and not set: two plain letters and one
  // two-byte escape make 10 + 4 = 14.
  std::size_t counter = 10;
  json_string_escaped_length("a\nb", counter);
  EXPECT_EQ(counter, 14u);
}

TEST(WriteString, LargeStringWithSparseEscapes) {
  std::string in(8 << 20, 'x');
  for (std::size_t i = 0; i < in.size(); i += 4099) in[i] = (i / 4099) % 2 ? '"' : '\x02';
  const std::string out = written_string(in);
  EXPECT_EQ(out.size(), escaped_length(in) + 2);
  // 8388608 / 4099 is 2046, so the loop changes 2047 places, numbered 0 to 2046. The 1023 odd ones
  // hold a quote and the 1024 even ones a control byte. A quote grows by one byte when escaped, a
  // control byte by five, from one to six.
  const auto quotes = (in.size() / 4099 + 1) / 2;
  const auto controls = in.size() / 4099 + 1 - quotes;
  EXPECT_EQ(out.size(), in.size() + 2 + quotes + 5 * controls);
  EXPECT_EQ(out.substr(0, 10), R"("\u0002xxx)");
}

TEST(WriteF64, Layout) {
  struct Case {
    double in;
    const char* out;
  };
  // The cases sit on both sides of each change of layout. 1234000000000000.0 has the digits 1234
  // and a decimal point after place 16, so twelve zeros are padded in; 1e16 needs place 17 and
  // moves to the exponent form. At the small end 0.00001 is still plain and 0.000001 becomes 1e-6.
  // The literal 12345678901234567.0 is not a double itself, so the text shows its neighbour ending
  // in 8.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-3.0, "-3.0"},
      {100.0, "100.0"},
      {1234000000000000.0, "1234000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1234567890123456.5, "1234567890123456.5"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {0.000123, "0.000123"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e300, "1e300"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(f64_length(c.in), out.size()) << c.out;
    EXPECT_EQ(format_f64(c.in), c.out);
  }
}

TEST(WriteF64, NonFiniteValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  for (double v : {nan, kInf, -kInf}) {
    // The bracket already in the buffer shows that null is appended and does not replace earlier
    // text.
    std::string out = "[";
    write_f64(out, v);
    EXPECT_EQ(out, "[null");
    EXPECT_EQ(f64_length(v), 4u);
    EXPECT_EQ(to_json(Value(v)), "null");
    EXPECT_EQ(encoded_length(Value(v)), 4u);
  }
  // format_f64 is the one function here that keeps these three apart; the JSON writers give null
  // for all of them.
  EXPECT_EQ(format_f64(nan), "NaN");
  EXPECT_EQ(format_f64(kInf), "inf");
  EXPECT_EQ(format_f64(-kInf), "-inf");
}

// Any finite double reads back to itself, with no more digits than the shortest form needs.
TEST(WriteF64, RandomBitPatternsRoundTripWithShortestDigits) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Raw bit patterns reach both signs, the whole exponent range and subnormals, which a uniform
    // range of values would hardly touch. About one in 2048 is an infinity or a NaN and is
    // skipped, since neither can be read back from a number.
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    const std::string text = format_f64(v);
    ASSERT_EQ(f64_length(v), text.size()) << text;
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    // The reader of the text must stop exactly at its end; otherwise a correct prefix followed by
    // stray characters would pass.
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    // std::to_chars writes positive exponents with a plus sign, which the program's format leaves
    // out.
    ASSERT_EQ(text.find('+'), std::string::npos) << text;

    char shortest[32];
    const auto sci = std::to_chars(shortest, shortest + 32, v, std::chars_format::scientific);
    // The part before the 'e' of the shortest scientific form gives the reference digit count. For
    // 0.00123 it is 1.23, three digits, and the loop below skips the zeros before the 1 in our
    // text, so it finds three as well.
    const std::string_view mantissa(shortest, std::find(shortest, sci.ptr, 'e'));
    std::size_t significant = 0;
    for (char c : mantissa) significant += c >= '0' && c <= '9';
    std::size_t ours = 0;
    const std::string_view before_exponent = std::string_view(text).substr(0, text.find('e'));
    bool leading = true;
    for (char c : before_exponent) {
      if (c < '0' || c > '9') continue;
      if (c == '0' && leading) continue;
      leading = false;
      ++ours;
    }
    // Whole numbers carry padding zeros and ".0"; every other form shows exactly the digits.
    if (text.find('e') != std::string::npos || !text.ends_with(".0")) {
      ASSERT_EQ(ours, significant) << text;
    }
  }
}

TEST(WriteIntegers, EdgesAndLengths) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so a detour through floating point
  // would change it. The unsigned maximum has 20 digits and fills the writer's buffer completely.
  const std::uint64_t unsigned_cases[] = {
      0, 1, 9, 10, 99, 100, 1u << 31, 9007199254740993u, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t v : unsigned_cases) {
    std::string out;
    write_u64(out, v);
    EXPECT_EQ(out, std::to_string(v));
    EXPECT_EQ(u64_length(v), out.size()) << out;
    EXPECT_EQ(to_json(Value(v)), out);
  }
  // The smallest value has no positive counterpart in 64 signed bits, so i64_length has to negate
  // it as unsigned. With its sign it takes 20 characters, again the full buffer.
  const std::int64_t signed_cases[] = {0,
                                       1,
                                       -1,
                                       -9,
                                       -10,
                                       99,
                                       -100,
                                       -9007199254740993,
                                       std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t v : signed_cases) {
    std::string out;
    write_i64(out, v);
    EXPECT_EQ(out, std::to_string(v));
    EXPECT_EQ(i64_length(v), out.size()) << out;
    EXPECT_EQ(to_json(Value(v)), out);
  }
}

TEST(WriteValue, CompactWithMembersInByteOrderOfKeys) {
  // Members are inserted out of order on purpose. The empty key comes first in the output, "A"
  // precedes "a", and "a" precedes the longer key that begins with it.
  Value v = Value::object();
  v["b"] = Value::array({true, false, nullptr});
  v["a"] = std::uint64_t{1};
  v["\xc3\xa9"] = "e";  // 0xC3 sorts after every ASCII key
  v["z"] = Value::object();
  v["A"] = Value::array();
  v["a\"k"] = -2.5;
  v[""] = std::int64_t{-7};
  const std::string expected =
      R"({"":-7,"A":[],"a":1,"a\"k":-2.5,"b":[true,false,null],"z":{},"é":"e"})";
  EXPECT_EQ(to_json(v), expected);
  EXPECT_EQ(encoded_length(v), expected.size());

  std::string out = "x";
  write_value(out, v);
  EXPECT_EQ(out, "x" + expected);
  // A nonzero start shows that the length of the whole value is added to what the caller has
  // already counted.
  std::size_t counter = 5;
  json_value_encoded_length(v, counter);
  EXPECT_EQ(counter, 5 + expected.size());
}

TEST(WriteValue, Scalars) {
  // Empty containers are written at once, without opening a frame, so the nested case mixes them
  // with a filled array to check the commas around both. The binary value is written as an array
  // of its byte values.
  const std::pair<Value, std::string> cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::uint64_t{0}), "0"},
      {Value(-0.0), "-0.0"},
      {Value(3.0), "3.0"},
      {Value(1e20), "1e20"},
      {Value(1e-7), "1e-7"},
      {Value("q\"\x1f"), R"("q\"\u001f")"},
      {Value::array({Value::array(), Value::object(), Value::array({1.0})}), "[[],{},[1.0]]"},
      {Value::binary({0, 7, 255}), "[0,7,255]"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(to_json(value), text);
    EXPECT_EQ(encoded_length(value), text.size()) << text;
  }
}

// Deep values built in code are written without exhausting the call stack.
TEST(WriteValue, DeepNestingBuiltInCode) {
  // Must be even, because the expected text below is made of kDepth / 2 pairs of an array around
  // an object. The last round has an odd index, so the outermost container is an array.
  constexpr std::size_t kDepth = 200000;
  Value v = "leaf";
  for (std::size_t i = 0; i < kDepth; ++i) {
    Value outer = i % 2 ? Value::array() : Value::object();
    if (i % 2) {
      // Moving costs the same at every level; a copy would walk the whole nested value each time,
      // and recursively.
      outer.push_back(std::move(v));
    } else {
      outer["k"] = std::move(v);
    }
    v = std::move(outer);
  }
  std::string expected;
  for (std::size_t i = 0; i < kDepth / 2; ++i) expected += R"([{"k":)";
  expected += R"("leaf")";
  for (std::size_t i = 0; i < kDepth / 2; ++i) expected += "}]";
  const std::string out = to_json(v);
  // Compares inside EXPECT_TRUE so that a failure prints the last 40 bytes and not two texts of
  // about 800000 bytes each.
  EXPECT_TRUE(out == expected) << out.substr(out.size() - 40);
  EXPECT_EQ(encoded_length(v), expected.size());
}

TEST(ObjectWriter, WritesMembersInCallerOrder) {
  std::string out;
  ObjectWriter object(out);
  // key() hands back the buffer right after the colon, so the caller must put exactly one value
  // there before asking for the next key.
  object.key("z").append("1");
  write_string(object.key("a\n"), "x");
  // The inner writer appends to the same buffer as the outer one, so it has to be closed before
  // the outer one goes on.
  ObjectWriter inner(object.key("in"));
  inner.close();
  object.close();
  EXPECT_EQ(out, R"({"z":1,"a\n":"x","in":{}})");

  std::string empty;
  // The constructor and close() write the braces, so an object without members needs no special
  // case.
  ObjectWriter none(empty);
  none.close();
  EXPECT_EQ(empty, "{}");
}

TEST(ArrayWriter, SeparatesElements) {
  std::string out;
  ArrayWriter array(out);
  write_u64(array.element(), 1);
  ObjectWriter object(array.element());
  write_f64(object.key("f"), 0.5);
  object.close();
  // A temporary is enough for an empty array: it writes its opening bracket when built and the
  // closing one in close().
  ArrayWriter(array.element()).close();
  array.close();
  EXPECT_EQ(out, R"([1,{"f":0.5},[]])");
}

// Random values in the shapes the reader produces: non-negative integers unsigned, negative
// ones signed, finite doubles; strings mixing every escape with multi-byte UTF-8.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  // Mostly containers, so that most cases exercise separators and nesting.
  Value document() {
    if (below(10) == 0) return value(0);
    Value root = below(2) ? Value::array() : Value::object();
    for (auto n = below(9); n > 0; --n) {
      if (root.is_array()) {
        root.push_back(value(1));
      } else {
        // A key drawn twice replaces the earlier member, so the object may end up with fewer
        // members than rounds.
        root[string()] = value(1);
      }
    }
    return root;
  }

  Value value(int depth) {
    // From depth 8 on the draw stops at 8, which leaves out arrays, objects and chains and so ends
    // the recursion.
    const auto pick = below(depth < 8 ? 12 : 9);
    // One in eight draws of 11 becomes a chain; the others fall through to the object case,
    // together with 10. The deepest document has a root, six levels below it and a chain of 100,
    // 107 in all and thus within the reader's limit.
    if (pick == 11 && below(8) == 0) return chain();
    switch (pick) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 1;
      case 2:
        return unsigned_number();
      case 3:
        return signed_number();
      case 4:
      case 5:
        return float_number();
      case 6:
      case 7:
      case 8:
        return string();
      case 9: {
        Value array = Value::array();
        for (auto n = below(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Value object = Value::object();
        for (auto n = below(5); n > 0; --n) object[string()] = value(depth + 1);
        return object;
      }
    }
  }

  std::string string() {
    // Each piece is complete UTF-8 and the extra control bytes are single characters, so any mix
    // stays well formed. Broken bytes would be written as U+FFFD and the string would not read
    // back to itself.
    static const std::string kPieces[] = {
        "a",      "plain text ", "\"",     "\\",     "/",      "\x7f", "é",
        "\u0301", "\u200b",      "\u2028", "\u0080", "\uffff", "😀",    "\U0010FFFF",
        "\b",     "\t",          "\n",     "\f",     "\r",     "\0"s,  "\x1f",
    };
    std::string s;
    for (auto n = below(7); n > 0; --n) {
      if (below(4) == 0) {
        s.push_back(static_cast<char>(below(0x20)));
      } else {
        s += kPieces[below(std::size(kPieces))];
      }
    }
    return s;
  }

  double float_number() {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    0.1,
                                    5e-324,
                                    2.2250738585072014e-308,
                                    1.7976931348623157e308,
                                    -1.7976931348623157e308,
                                    1e16,
                                    9007199254740992.0,
                                    9007199254740994.0,
                                    18446744073709551616.0,
                                    -9223372036854775808.0,
                                    -9223372036854777856.0,
                                    1e-5,
                                    1e-6,
                                    123456.789,
                                    1e20,
                                    1e-7};
    switch (below(4)) {
      case 0:
        return kEdges[below(std::size(kEdges))];
      case 1: {
        // Draws again until the value is finite, because an infinity or a NaN would be written as
        // null and come back as another type.
        for (;;) {
          const double v = std::bit_cast<double>(rng_());
          if (std::isfinite(v)) return v;
        }
      }
      case 2:
        // Shifting by 11 leaves 53 bits, which a double holds exactly; the scale from 2^-120 to
        // 2^19 then spreads the values over many magnitudes with long digit strings.
        return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(below(140)) - 120);
      default:
        // A rounded number of up to 17 digits is divided by a power of ten from 10^0 to 10^11.
        // This yields decimals on both sides of the point and large whole numbers around the 1e16
        // change of layout.
        return std::round(std::uniform_real_distribution<double>(-1e17, 1e17)(rng_) /
                          std::pow(10.0, static_cast<double>(below(12))));
    }
  }

 private:
  // Gives 0 to n - 1; n must not be zero, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  std::uint64_t unsigned_number() {
    static const std::uint64_t kEdges[] = {0,
                                           1,
                                           9,
                                           10,
                                           9007199254740992u,
                                           9007199254740993u,
                                           9223372036854775807u,
                                           9223372036854775808u,
                                           std::numeric_limits<std::uint64_t>::max()};
    if (below(2) == 0) return kEdges[below(std::size(kEdges))];
    // The random shift of 0 to 63 bits makes short numbers about as likely as long ones; unshifted
    // draws would nearly all have 19 or 20 digits.
    return rng_() >> below(64);
  }

  std::int64_t signed_number() {
    static const std::int64_t kEdges[] = {-1, -10, -9007199254740993,
                                          std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::min() + 1};
    if (below(2) == 0) return kEdges[below(std::size(kEdges))];
    // The shift is at least 1, so the value fits a signed number before it is negated. The final -
    // 1 turns 0 into -1 and 2^63 - 1 into the smallest 64-bit value. The result must be negative,
    // since the reader returns other whole numbers as unsigned and same() would reject them.
    return -static_cast<std::int64_t>(rng_() >> (1 + below(63))) - 1;
  }

  // A leaf wrapped in up to 100 single-member containers (the reader accepts 128 levels).
  Value chain() {
    // Depth 8 allows no containers, so the leaf is a scalar or a string and a chain cannot hold
    // another chain.
    Value v = value(8);
    for (auto n = 1 + below(100); n > 0; --n) {
      Value outer = below(2) ? Value::array() : Value::object();
      if (outer.is_array()) {
        outer.push_back(std::move(v));
      } else {
        outer[string()] = std::move(v);
      }
      v = std::move(outer);
    }
    return v;
  }

  std::mt19937_64 rng_;
};

TEST(WriteValue, RandomValuesReadBackToThemselves) {
  RandomValues random(11);
  for (int i = 0; i < 3000; ++i) {
    const Value v = random.document();
    const std::string text = to_json(v);
    ASSERT_EQ(encoded_length(v), text.size()) << text;
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << text;
    // Also proves that the kind of a number survives: a double 3.0 written as 3 would come back
    // unsigned and fail here.
    ASSERT_TRUE(same(*back, v)) << text;
  }
}

// A second, independent encoder in Python reads every line and writes the value back in the
// same format (its own shortest float digits and string escaping); both outputs must match.
constexpr const char* kPythonEncoder = R"(
import json, sys
from decimal import Decimal

def f64(x):
    if x == 0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    sign = "-" if x < 0 else ""
    t = Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, t.digits))
    exp = t.exponent
    stripped = digits.rstrip("0")
    exp += len(digits) - len(stripped)
    digits = stripped.lstrip("0")
    n = len(digits)
    e10 = n + exp
    if n <= e10 <= 16:
        body = digits + "0" * (e10 - n) + ".0"
    elif 0 < e10 <= 16:
        body = digits[:e10] + "." + digits[e10:]
    elif -5 < e10 <= 0:
        body = "0." + "0" * -e10 + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(e10 - 1)
    return sign + body

def enc(v):
    if v is None: return "null"
    if v is True: return "true"
    if v is False: return "false"
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return f64(v)
    if isinstance(v, str): return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list): return "[" + ",".join(enc(e) for e in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + enc(x) for k, x in items) + "}"

out = []
for line in open(sys.argv[1], "rb").read().split(b"\n")[:-1]:
    try:
        out.append(enc(json.loads(line.decode("utf-8"))))
    except Exception as e:
        out.append("ERROR " + repr(e))
open(sys.argv[2], "wb").write(("\n".join(out) + "\n").encode("utf-8"))
)";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WriteValue, IndependentEncoderAgrees) {
  const std::string dir = testing::TempDir();
  const std::string script = dir + "json_writer_check.py";
  const std::string input = dir + "json_writer_values.txt";
  const std::string output = dir + "json_writer_python.txt";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before python3 starts. The input file further down is written the same way.
  std::ofstream(script, std::ios::binary) << kPythonEncoder;

  RandomValues random(5);
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    const Value v = random.document();
    std::string line;
    write_value(line, v);
    ASSERT_EQ(encoded_length(v), line.size()) << line;
    all += line;
    // A newline inside a string is escaped by the writer, so a raw one can only separate documents
    // and the script may split on it.
    all += '\n';
    lines.push_back(std::move(line));
  }
  std::ofstream(input, std::ios::binary) << all;

  const std::string command = "python3 " + script + " " + input + " " + output;
  const int status = std::system(command.c_str());
  // The shell exits with 127 when it cannot find a command, so a machine without python3 skips the
  // test instead of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not available";
  // The script catches errors per document and writes an ERROR line for them, so those fail in the
  // comparison below; a nonzero status means that the script itself broke off.
  ASSERT_EQ(status, 0) << command;
  std::istringstream python(read_file(output));
  std::string theirs;
  for (const auto& ours : lines) {
    ASSERT_TRUE(std::getline(python, theirs)) << "python stopped before " << ours;
    ASSERT_EQ(theirs, ours);
  }
  // The loop has used up one line per document, so anything left over means the two sides split
  // the input differently.
  EXPECT_FALSE(std::getline(python, theirs)) << theirs;
}

}  // namespace
}  // namespace tessary::json
