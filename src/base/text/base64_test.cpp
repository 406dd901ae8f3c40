/*
 * Pins the base64 encoders and decoders for both alphabets, the padded standard one and the
 * unpadded url one. Fixed tables check exact texts and exact refusals, while seeded random bytes
 * check round trips over a range of lengths. The fault tables build their expected errors with
 * symbol, last_symbol, kLength and kPadding. A build that defines TESSARY_TEST_WITH_OPENSSL also
 * compares the standard encoder with OpenSSL's.
 */
#include "base/text/base64.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(TESSARY_TEST_WITH_OPENSSL)
#include <openssl/evp.h>
#endif

namespace tessary::text {
namespace {

using Kind = Base64Error::Kind;

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  // The distribution is over int because the standard does not allow character types there; the
  // cast then yields all 256 byte values, NUL included.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(byte(rng));
  return s;
}

TEST(Base64, EncodesKnownVectors) {
  // The last two rows reach the symbols in which the alphabets differ: FB FF BF splits into 62,
  // 63, 62, 63, written "+/+/" or "-_-_".
  const struct {
    std::string bytes;
    std::string standard;
    std::string url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    const auto standard = base64_decode(c.standard);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(standard.has_value()) << standard.error().to_string();
    EXPECT_EQ(as_string(*standard), c.bytes);
    const auto url = base64url_decode(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    EXPECT_EQ(as_string(*url), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthForBothAlphabets) {
  std::mt19937 rng(4648);
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string bytes = random_bytes(rng, n);
    const std::string standard = base64_encode(bytes);
    const std::string url = base64url_encode(bytes);
    // Padded output rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_encoded_length(n), standard.size());
    std::string appended = "data:";
    base64_encode_append(appended, bytes);
    EXPECT_EQ(appended, "data:" + standard) << n;
    // Without padding only the needed symbols remain: 4 bytes give (16 + 2) / 3 = 6, and 5 bytes
    // give 22 / 3 = 7.
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3);
    const auto a = base64_decode(standard);
    const auto b = base64url_decode(url);
    ASSERT_TRUE(a.has_value()) << n << ": " << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << n << ": " << b.error().to_string();
    EXPECT_EQ(as_string(*a), bytes) << n;
    EXPECT_EQ(as_string(*b), bytes) << n;
  }
}

struct FaultCase {
  std::string text;
  Base64Error error;
};

Base64Error symbol(std::size_t offset, std::uint8_t byte) {
  return {Kind::kInvalidSymbol, offset, byte};
}
// For a final symbol with leftover bits that are not zero. In "QR==" the R is 17, or 010001: its
// top two bits complete the byte and its low four belong to nothing.
Base64Error last_symbol(std::size_t offset, std::uint8_t byte) {
  return {Kind::kInvalidLastSymbol, offset, byte};
}
const Base64Error kLength{Kind::kInvalidLength};
const Base64Error kPadding{Kind::kInvalidPadding};

// A bad symbol is reported first, then an impossible length, then wrong padding. Trailing '=' do
// not count towards the length: "QUJDR===" has eight characters but five symbols, and the one left
// over cannot hold a byte. An '=' with another symbol after it is itself a bad symbol, as at
// offset 2 of "QQ=A".
TEST(Base64Decode, ReportsFaultsByPrecedence) {
  const FaultCase cases[] = {
      {"QQ", kPadding},
      {"QUI", kPadding},
      {"QQ=", kPadding},
      {"QUI==", kPadding},
      {"QUJD=", kPadding},
      {"QUJD==", kPadding},
      {"=", kPadding},
      {"====", kPadding},
      {"QQ===", kPadding},
      {"Q", kLength},
      {"Q=", kLength},
      {"Q==", kLength},
      {"Q===", kLength},
      {"QUJDR", kLength},
      {"QUJDR===", kLength},
      {"QQ=A", symbol(2, '=')},
      {"QQ==QQ==", symbol(2, '=')},
      {"Q=Q=", symbol(1, '=')},
      {"=QQ=", symbol(0, '=')},
      {"QQ-_", symbol(2, '-')},
      {"QUJD QQ==", symbol(4, ' ')},
      {"QUJD\nQQ==", symbol(4, '\n')},
      {"QUJDRUZH\r\n", symbol(8, '\r')},
      {"QUJ\xC3\xA9", symbol(3, 0xC3)},
      {std::string("QU\0D", 4), symbol(2, 0)},
      {"Q!", symbol(1, '!')},  // a bad symbol outranks the bad length of the same text
      {"QR==", last_symbol(1, 'R')},
      {"QUJ=", last_symbol(2, 'J')},
      {"QUJDQR==", last_symbol(5, 'R')},
      {"Zm9vYmF=", last_symbol(6, 'F')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto result = base64_decode(c.text);
    // A wrongly accepted text ends the test here, before error() is read.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
  }
}

// This alphabet takes no padding, so '=' is an ordinary bad symbol, as are '+' and '/'.
TEST(Base64UrlDecode, ReportsFaultsByPrecedence) {
  const FaultCase cases[] = {
      {"Q", kLength},
      {"QUJDR", kLength},
      {"QQ==", symbol(2, '=')},
      {"Zm8=", symbol(3, '=')},
      {"QQ+/", symbol(2, '+')},
      {"QU/", symbol(2, '/')},
      {"Q!", symbol(1, '!')},
      {"QUJD QQ", symbol(4, ' ')},
      {"QR", last_symbol(1, 'R')},
      {"QUJ", last_symbol(2, 'J')},
      {"QUJDQR", last_symbol(5, 'R')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto result = base64url_decode(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().to_string();
  }
}

// Exactly the symbols whose unused low bits are zero may end a group of two or three symbols.
TEST(Base64Decode, AcceptsOnlyCanonicalLastSymbols) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t v = 0; v < 64; ++v) {
    const char s = alphabet[v];
    const auto two = base64_decode(std::string("Q") + s + "==");
    const auto three = base64_decode(std::string("QU") + s + "=");
    // A symbol's index is its value. After "Q" four bits are unused, so only A, Q, g and w (0, 16,
    // 32, 48) pass; after "QU" two are unused, so every fourth symbol passes.
    EXPECT_EQ(two.has_value(), (v & 0x0F) == 0) << s;
    EXPECT_EQ(three.has_value(), (v & 0x03) == 0) << s;
    if (!two) {
      EXPECT_EQ(two.error(), last_symbol(1, static_cast<std::uint8_t>(s)));
    }
    if (!three) {
      EXPECT_EQ(three.error(), last_symbol(2, static_cast<std::uint8_t>(s)));
    }
  }
}

TEST(Base64Decode, AcceptsEmptyInput) {
  EXPECT_TRUE(base64_decode("").value().empty());
  EXPECT_TRUE(base64url_decode("").value().empty());
}

TEST(Base64Error, FormatsMessages) {
  // Byte and offset print in decimal, and the byte is unsigned: 0xC3 gives 195.
  EXPECT_EQ(symbol(7, '=').to_string(), "Invalid symbol 61, offset 7.");
  EXPECT_EQ(symbol(0, 0xC3).to_string(), "Invalid symbol 195, offset 0.");
  EXPECT_EQ(last_symbol(1, 'R').to_string(), "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(kLength.to_string(), "Invalid input length.");
  EXPECT_EQ(kPadding.to_string(), "Invalid padding.");
}

#if defined(TESSARY_TEST_WITH_OPENSSL)
TEST(Base64, MatchesOpenSslEncoder) {
  std::mt19937 rng(20);
  for (int i = 0; i < 500; ++i) {
    const std::string bytes = random_bytes(rng, rng() % 1000);
    // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte; its return
    // value leaves the NUL out, so the resize drops it.
    std::string expected((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    expected.resize(static_cast<std::size_t>(written));
    ASSERT_EQ(base64_encode(bytes), expected);
    const auto decoded = base64_decode(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(as_string(*decoded), bytes);
  }
}
#endif

}  // namespace
}  // namespace tessary::text
