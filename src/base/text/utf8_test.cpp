/*
 * Tests the validator, the lossy reading, the encoder and the character-wise prefix copy.
 * Hand-written byte strings pin the position and length of faults, then an oracle checks the
 * validator over a wide grid of short inputs. The oracle takes its encodings from utf8_append, so
 * the encoder's own table, with its bytes written out, is what anchors that comparison.
 */
#include "base/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::text {
namespace {

using std::string_literals::operator""s;

Utf8Error invalid(std::size_t at, std::size_t len) { return {at, len}; }
Utf8Error incomplete(std::size_t at) { return {at, std::nullopt}; }

struct FaultCase {
  std::string bytes;
  Utf8Error error;
};

TEST(Utf8Validate, ReportsFirstFaultWithMaximalSubpart) {
  // The length counts the bytes that still fitted before the one that broke the sequence. In F0 90
  // 80 41 three bytes fit and 41 does not, so it is 3; in ED A0 80 the second byte already fails,
  // as ED allows only 80 to 9F there, so it is 1.
  const FaultCase cases[] = {
      {"\xE2\x28", invalid(0, 1)},
      {"\xF0\x90\x80\x41", invalid(0, 3)},
      {"\xE2\x82", incomplete(0)},
      {"\xED\xA0\x80", invalid(0, 1)},
      {"\xC0\x80", invalid(0, 1)},
      {"\xC1\xBF", invalid(0, 1)},
      {"\x80", invalid(0, 1)},
      {"\xBF", invalid(0, 1)},
      {"\xF4\x90\x80\x80", invalid(0, 1)},
      {"\xF5\x80\x80\x80", invalid(0, 1)},
      {"\xFF", invalid(0, 1)},
      {"\x61\xF0\x9F\x98", incomplete(1)},
      {"\xE0\x9F\xBF", invalid(0, 1)},          // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", invalid(0, 1)},      // overlong 4-byte form
      {"\xED\x9F\xBF\xED\xA0", invalid(3, 1)},  // U+D7FF is fine, then a surrogate
      {"\xE2\x82\xAC\xE2\x82", incomplete(3)},
      {"\xF0\x9F\x98\xC3\xA9", invalid(0, 3)},
      {"\xC3", incomplete(0)},
      {"\xC3\xA9\xC3", incomplete(2)},
      {"\xC3\xC3\xA9", invalid(0, 1)},
      {"\xF4\x8F\xBF", incomplete(0)},
      {"ab\x00\xFE"s, invalid(3, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto result = utf8_validate(c.bytes);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Utf8Validate, AcceptsBoundaryScalars) {
  // The lowest and highest scalar of each encoded length, and both neighbours of the surrogate gap
  // (U+D7FF and U+E000). The `s` suffix keeps the NUL byte, at which a plain literal would end.
  const std::string cases[] = {
      ""s,
      "\x00"s,
      "\x7F",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "plain ascii, caf\xC3\xA9, \xE4\xB8\xAD, \xF0\x9F\x98\x80",
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(utf8_validate(c).has_value()) << testing::PrintToString(c);
  }
}

TEST(Utf8Error, FormatsMessages) {
  EXPECT_EQ(invalid(0, 1).to_string(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(invalid(17, 3).to_string(), "invalid utf-8 sequence of 3 bytes from index 17");
  EXPECT_EQ(incomplete(5).to_string(), "incomplete utf-8 byte sequence from index 5");
}

// Word-at-a-time scanning must report the same index wherever the fault falls in a word.
TEST(Utf8Validate, FindsFaultAtEveryPositionOfAsciiRun) {
  // These lengths lead the ASCII scan through its 16-byte loop, its single 8-byte step and its
  // byte loop: with 26 letters and the fault at index 26, it skips 16, then 8, then 2.
  for (std::size_t len = 0; len < 48; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      std::string s(len, 'a');
      s.insert(at, "\x80");
      auto result = utf8_validate(s);
      ASSERT_FALSE(result.has_value()) << len << " " << at;
      EXPECT_EQ(result.error(), invalid(at, 1)) << len << " " << at;

      std::string t(len, 'a');
      t.insert(at, "\xC3\xA9");  // valid; the fault is the truncated tail
      t += "\xE2\x82";
      result = utf8_validate(t);
      ASSERT_FALSE(result.has_value()) << len << " " << at;
      // The inserted character is two bytes long, so the cut tail starts at len + 2 wherever `at`
      // lies.
      EXPECT_EQ(result.error(), incomplete(len + 2)) << len << " " << at;
    }
  }
}

// An oracle built from the encodings themselves: a sequence is well-formed exactly when it is the
// encoding of some scalar, and a maximal subpart is the longest prefix of such an encoding.
class Utf8Oracle {
 public:
  Utf8Oracle() {
    std::string e;
    // The last key pushed for each prefix length, 1 to 3. Zero is a safe start, because a packed
    // key holds its length and so is never 0 here.
    std::uint64_t last_prefix[4] = {};
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      e.clear();
      utf8_append(e, c);
      complete_.push_back(pack(e));
      // Consecutive scalars share prefixes; skip the repeats before sorting.
      for (std::size_t k = 1; k < e.size(); ++k) {
        const std::uint64_t key = pack({e.data(), k});
        if (last_prefix[k] != key) prefixes_.push_back(last_prefix[k] = key);
      }
    }
    // UTF-8 keeps scalar order, and pack() ranks shorter sequences first, so complete_ is sorted.
    std::sort(prefixes_.begin(), prefixes_.end());
    prefixes_.erase(std::unique(prefixes_.begin(), prefixes_.end()), prefixes_.end());
  }

  std::expected<void, Utf8Error> validate(std::string_view s) const {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t k = 0;
      bool whole = false;
      // Grows the candidate a byte at a time, with `k` as the longest length known to be a prefix.
      // For E2 82 41 it accepts E2 and E2 82, then breaks at 41 and leaves k = 2.
      for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
        const std::uint64_t key = pack(s.substr(i, len));
        if (std::binary_search(complete_.begin(), complete_.end(), key)) {
          k = len;
          whole = true;
          break;
        }
        if (!std::binary_search(prefixes_.begin(), prefixes_.end(), key)) break;
        k = len;
      }
      if (whole) {
        i += k;
      } else if (k == 0) {
        // No encoding starts with this byte (80 or FF, say), yet the fault still covers one byte.
        return std::unexpected(invalid(i, 1));
      } else if (i + k == s.size()) {
        // The input ran out while the bytes were still a proper prefix, so more input could have
        // completed them.
        return std::unexpected(incomplete(i));
      } else {
        return std::unexpected(invalid(i, k));
      }
    }
    return {};
  }

 private:
  // Puts the length above the bytes, so that sequences of different length never share a key: C3
  // gives 0x1C3 and C3 A9 gives 0x2C3A9. Four bytes and the length need 40 bits at most.
  static std::uint64_t pack(std::string_view s) {
    std::uint64_t v = s.size();
    for (char ch : s) v = (v << 8) | static_cast<unsigned char>(ch);
    return v;
  }

  // Both vectors must stay sorted, as validate() looks keys up by binary search.
  std::vector<std::uint64_t> complete_;
  std::vector<std::uint64_t> prefixes_;
};

TEST(Utf8Validate, AgreesWithEncodingOracle) {
  const Utf8Oracle oracle;
  // Values on both sides of every range boundary of the well-formed byte table.
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xF0, 0xF4, 0xFF};
  char buf[4];
  auto check = [&](std::size_t len) {
    const std::string_view s(buf, len);
    // A failed ASSERT leaves only this lambda, so the loops go on to the next input.
    ASSERT_EQ(utf8_validate(s), oracle.validate(s)) << testing::PrintToString(std::string(s));
  };
  for (int a = 0; a < 256; ++a) {
    buf[0] = static_cast<char>(a);
    check(1);
    for (int b = 0; b < 256; ++b) {
      buf[1] = static_cast<char>(b);
      check(2);
      if (a < 0xC0) continue;  // an ASCII or continuation lead decides alone
      for (unsigned char c : tails) {
        buf[2] = static_cast<char>(c);
        check(3);
        // Only leads from F0 up can own a fourth byte; F5 is kept as the first lead beyond the
        // valid range.
        if (a < 0xF0 || a > 0xF5) continue;
        for (unsigned char d : tails) {
          buf[3] = static_cast<char>(d);
          check(4);
        }
      }
    }
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  // In the long case F1 80 80, E1 80 and C2 are each cut short by the next byte and give one mark
  // apiece, while 80 BF gives two, since neither byte can start a sequence.
  const std::string kR = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"},
      {"\xF0\x90\x80\x41", kR + "A"},
      {"\xED\xA0\x80", kR + kR + kR},
      {"\xC0\xAF", kR + kR},
      {"ab\xF0\x9F\x98", "ab" + kR},
      {"\xE2\x82", kR},
      {"\xFF\xFE", kR + kR},
      {"x\xE2\x28y", "x" + kR + "(y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string out = utf8_lossy(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(utf8_validate(out).has_value());
  }
}

TEST(Utf8Append, EncodesRangeBoundaries) {
  const struct {
    char32_t scalar;
    std::string bytes;
  } cases[] = {
      {0x0, "\x00"s},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that the call appends and leaves earlier content alone.
    std::string out = "x";
    utf8_append(out, c.scalar);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

TEST(StringTakeChars, CountsScalarValuesNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  // Copying stops at the first byte of character n + 1, so the last one taken keeps its
  // continuation bytes: 2 characters of "a€b" are 1 + 3 bytes.
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"\xC3\xA7\xC5\x9F\xC4\x9F", 2, "\xC3\xA7\xC5\x9F"},  // çşğ
      {"a\xE2\x82\xAC"
       "b",
       2, "a\xE2\x82\xAC"},                                         // a€b
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80"},  // two emoji
  };
  for (const Case& c : cases) {
    std::string out = "x";
    string_take_chars(out, c.text, c.n);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.text << " " << c.n;
  }
}

}  // namespace
}  // namespace tessary::text
