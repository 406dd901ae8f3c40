/*
 * Checks the path segment encoder and the stream id rule. Fixed examples pin the escaping and the
 * special treatment of dot segments. A larger test sends random UTF-8 through a Python process and
 * compares its output line by line with url_path_segment_encode, using hex on the way in so that
 * no input byte can disturb the line structure.
 */
#include "base/text/percent.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.hpp"
#include "support/subprocess.hpp"

namespace tessary::text {
namespace {

TEST(UrlPathSegmentEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
  EXPECT_EQ(url_path_segment_encode(""), "");
  EXPECT_EQ(url_path_segment_encode("x~y.z_-1"), "x~y.z_-1");
  EXPECT_EQ(url_path_segment_encode("a/b"), "a%2Fb");
  EXPECT_EQ(url_path_segment_encode("%"), "%25");
  EXPECT_EQ(url_path_segment_encode("a b"), "a%20b");
  EXPECT_EQ(url_path_segment_encode("\xC3\xA9"), "%C3%A9");
  // The explicit length keeps the leading NUL, which a plain literal would end at.
  EXPECT_EQ(url_path_segment_encode(std::string("\0\xFF", 2)), "%00%FF");
}

// The URL Standard's dot segments: "." and "..", each dot also as "%2e" in either case.
bool is_dot_segment(std::string_view segment) {
  std::string folded(segment);
  // Folding case lets one spelling stand for "%2E" and "%2e"; tolower needs the unsigned char cast
  // because a negative argument is undefined.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded == "." || folded == "%2e" || folded == ".." || folded == ".%2e" ||
         folded == "%2e." || folded == "%2e%2e";
}

TEST(UrlPathSegmentEncode, DotSegmentsStayOneSegment) {
  EXPECT_EQ(url_path_segment_encode("."), "%252E");
  EXPECT_EQ(url_path_segment_encode(".."), "%252E%252E");
  EXPECT_EQ(url_path_segment_encode("..."), "...");
  EXPECT_EQ(url_path_segment_encode(".a"), ".a");
  EXPECT_EQ(url_path_segment_encode("../x"), "..%2Fx");
}

TEST(UrlPathSegmentEncode, WritesNoSegmentThatParsersTakeForADotSegment) {
  // Texts that already hold an escaped dot are covered because their '%' is escaped again: "%2e"
  // becomes "%252e", which is not a dot segment.
  for (std::string_view text : {".", "..", "%2e", "%2E%2e", ".%2E", "%2e."}) {
    EXPECT_FALSE(is_dot_segment(url_path_segment_encode(text))) << text;
  }
}

TEST(StreamIdIsValid, AllowsLettersDigitsHyphenAndUnderscoreOnly) {
  EXPECT_TRUE(stream_id_is_valid("A-b_9"));
  EXPECT_TRUE(stream_id_is_valid(""));
  EXPECT_FALSE(stream_id_is_valid("ab.c"));
  EXPECT_FALSE(stream_id_is_valid("a b"));
  EXPECT_FALSE(stream_id_is_valid("a/b"));
  EXPECT_FALSE(stream_id_is_valid("\xC3\xA9"));
}

// Random UTF-8: mostly ASCII (every byte class the encoder tells apart), then two-, three- and
// four-byte code points, surrogates left out.
std::string random_utf8(std::mt19937_64& rng) {
  // Up to 24 code points, and now and then none, so the empty text is tried too.
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> kind(0, 9);
  std::string out;
  for (int n = length(rng); n > 0; --n) {
    std::uint32_t cp;
    const int k = kind(rng);
    // Of ten equally likely kinds, six give ASCII, two give two-byte code points, one gives
    // three-byte and one four-byte ones.
    if (k < 6) {
      cp = std::uniform_int_distribution<std::uint32_t>(0, 0x7F)(rng);
    } else if (k < 8) {
      cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0x7FF)(rng);
    } else if (k < 9) {
      // Surrogates are drawn again because Python's strict UTF-8 decoding would reject them and
      // end the script with an error.
      do {
        cp = std::uniform_int_distribution<std::uint32_t>(0x800, 0xFFFF)(rng);
      } while (cp >= 0xD800 && cp <= 0xDFFF);
    } else {
      cp = std::uniform_int_distribution<std::uint32_t>(0x10000, 0x10FFFF)(rng);
    }
    utf8_append(out, cp);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// Python's urllib.parse.quote with nothing safe is an independent encoder of the same rule (the
// two dot segments aside, which it leaves as they are). It
// reads all its input before it writes, so neither pipe fills while the other waits.
TEST(UrlPathSegmentEncode, MatchesPythonQuoteOnRandomUtf8) {
  constexpr const char* kPython = "/usr/bin/python3";
  // The dots table supplies the expected text for "." and ".."; an empty input stays an empty line
  // and comes back as one.
  constexpr const char* kScript =
      "import sys, urllib.parse\n"
      "lines = sys.stdin.read().splitlines()\n"
      "dots = {'.': '%252E', '..': '%252E%252E'}\n"
      "texts = [bytes.fromhex(h).decode('utf-8') for h in lines]\n"
      "out = [dots.get(t) or urllib.parse.quote(t, safe='') for t in texts]\n"
      "sys.stdout.write(''.join(o + '\\n' for o in out))\n";
  std::mt19937_64 rng(20261216);
  std::vector<std::string> inputs;
  std::string feed;
  for (int i = 0; i < 10'000; ++i) {
    inputs.push_back(random_utf8(rng));
    // One hex line per input: "a/b" is sent as 612f62, and a newline inside an input as 0a, so it
    // cannot split the line.
    feed += hex(inputs.back()) + "\n";
  }
  const test::ProcessResult python = test::run_process(kPython, {kPython, "-c", kScript}, feed);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::size_t at = 0;
  for (const std::string& input : inputs) {
    // Searching for the newline finds the end of one answer, since quote writes a newline in the
    // text as %0A.
    const std::size_t end = python.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(url_path_segment_encode(input), python.out.substr(at, end - at)) << hex(input);
    at = end + 1;
  }
  // All output must be used up; a surplus line would mean that answers and inputs were out of
  // step.
  EXPECT_EQ(at, python.out.size());
}

}  // namespace
}  // namespace tessary::text
