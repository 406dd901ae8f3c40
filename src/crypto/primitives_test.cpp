/*
 * Checks the hashing, HMAC, HKDF, AES-GCM, X25519, comparison, hex and random helpers against
 * known answers and simple properties. Inputs and expected results are mostly text or hex
 * literals, which the two local helpers turn into bytes and back, so a mismatch prints readably.
 * Tests share no state and can run in any order. Those on the random generator check form and
 * difference, since its output has no fixed value to compare with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"

namespace tessary::crypto {
namespace {

// A malformed literal makes value() throw, which fails the test there instead of passing wrong
// bytes on.
std::vector<std::uint8_t> hex(std::string_view text) { return hex_decode(text).value(); }
template <class Container>
std::string hex_of(const Container& bytes) {
  return hex_encode(ByteView(bytes.data(), bytes.size()));
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  // Mixed-case digits come back in lowercase, and the leading zero byte must keep both of its
  // digits.
  EXPECT_EQ(hex_encode(hex("00aBfF")), "00abff");
  // Three digits leave half a byte over, which is refused rather than padded.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // Empty text is valid input that decodes to no bytes, which is a different result from a
  // failure.
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(hex_of(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Compares the first 16 of the digest's 64 bytes, which is 32 hex characters.
  EXPECT_EQ(hex_of(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_of(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A million "a" fed in uneven pieces (FIPS 180-2's long vector), and nothing at all.
TEST(Hash, IncrementalSha256MatchesTheKnownAnswers) {
  const std::string million(1'000'000, 'a');
  Sha256 hasher;
  std::size_t offset = 0;
  // The piece sizes run 1, 8, 57, 400, 2801, 19608, 6183 and so on, so pieces end at many
  // different places within SHA-256's 64-byte blocks. The final + 1 keeps the step above zero,
  // without which the loop could stall.
  for (std::size_t step = 1; offset < million.size(); step = step * 7 % 65'537 + 1) {
    const std::size_t n = std::min(step, million.size() - offset);
    hasher.update(as_bytes(std::string_view(million).substr(offset, n)));
    offset += n;
  }
  // An empty update must leave the running state unchanged.
  hasher.update({});
  EXPECT_EQ(hex_of(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A hasher that was given no input must agree with the one-shot hash of nothing.
  EXPECT_EQ(hex_of(Sha256().finish()), hex_of(sha256({})));
}

// RFC 5869 appendix A, cases 1 to 3 (the third with empty salt and info).
TEST(HmacSha256, Rfc4231CasesFedInPieces) {
  // At 131 bytes the key is longer than SHA-256's 64-byte block, so HMAC has to hash it down
  // before use.
  const std::string long_key(131, '\xaa');
  struct Case {
    std::string key, data, tag;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {long_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    HmacSha256 state = hmac_sha256_new(as_bytes(c.key));
    const std::string_view data = c.data;
    // Splitting after five bytes makes two updates of each message, for example "Hi Th" and "ere";
    // the tag must not depend on the split.
    state.update(as_bytes(data.substr(0, 5)));
    state.update(as_bytes(data.substr(5)));
    const auto tag = hex_decode(c.tag);
    ASSERT_TRUE(tag);
    // Verification takes its state by move, so the wrong-tag check needs a state of its own. This
    // one gets the message in one piece.
    HmacSha256 again = hmac_sha256_new(as_bytes(c.key));
    again.update(as_bytes(c.data));
    EXPECT_TRUE(hmac_sha256_verify(std::move(state), *tag)) << c.data;
    auto wrong = *tag;
    // The changed bit sits in the last of the 32 tag bytes, so a comparison that stopped early
    // would be caught.
    wrong[31] ^= 1;
    EXPECT_FALSE(hmac_sha256_verify(std::move(again), wrong)) << c.data;
  }
}

TEST(ConstantTimeEq, EveryByteAndTheLengthCount) {
  // A length of 31 is no multiple of 4, 8 or 16, so a comparison working in wider words would also
  // have to cover the leftover bytes.
  std::vector<std::uint8_t> a(31);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto b = a;
    // One flipped top bit at a single position must be enough to make the inputs unequal, wherever
    // it is.
    b[i] ^= 0x80;
    EXPECT_FALSE(constant_time_eq(a, b)) << i;
  }
  EXPECT_TRUE(constant_time_eq(a, a));
  EXPECT_FALSE(constant_time_eq(a, ByteView(a).first(30)));
  // The first 8 bytes agree here, so the length alone has to make the result false.
  EXPECT_FALSE(constant_time_eq(ByteView(a).first(16), ByteView(a).first(8)));
  EXPECT_TRUE(constant_time_eq(ByteView{}, ByteView{}));
}

TEST(Hkdf, Rfc5869TestCases) {
  // `count` bytes counting up from `from`, in hex.
  auto run = [](std::size_t from, std::size_t count) {
    std::string text;
    // The largest sum is 0xb0 + 79 = 0xff, so the cast to a byte does not wrap for the ranges used
    // below.
    for (std::size_t i = 0; i < count; ++i)
      text += hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(from + i)});
    return text;
  };
  const struct {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The size of the output buffer sets how much HKDF derives: 42, 82 and 42 bytes. The middle
    // case needs three 32-byte HMAC blocks, with the last one cut short.
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), okm));
    EXPECT_EQ(hex_encode(okm), c.okm);
  }
}

TEST(AesGcm, SealsAndOpensWithAssociatedData) {
  // Sixty-four hex digits make the 32-byte key that AES-256 needs.
  const auto key = hex(std::string(64, '4'));
  const auto nonce = hex("000102030405060708090a0b");
  const auto sealed = aes256gcm_seal(key, nonce, as_bytes("context"), as_bytes("secret")).value();
  // The ciphertext is as long as the six-byte plaintext, with the tag added to it.
  ASSERT_EQ(sealed.size(), 6u + kAesGcmTagSize);
  auto opened = aes256gcm_open(key, nonce, as_bytes("context"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_text(ByteView(opened->data(), opened->size())), "secret");

  // Another context, a flipped byte or a short input never open.
  EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes("contexT"), sealed));
  auto tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, as_bytes("context"), tampered));
  EXPECT_FALSE(aes256gcm_open(key, nonce, {}, ByteView(sealed).first(15)));
  // An empty plaintext is the tag alone.
  const auto empty = aes256gcm_seal(key, nonce, {}, {}).value();
  ASSERT_EQ(empty.size(), kAesGcmTagSize);
  EXPECT_TRUE(aes256gcm_open(key, nonce, {}, empty)->empty());
}

TEST(X25519, Rfc7748AgreementAndAllZeroResult) {
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_of(x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto shared = x25519(alice, x25519_public(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_of(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The point of order one gives the all-zero secret: refused.
  std::vector<std::uint8_t> small_order(32, 0);
  // X25519 coordinates are little-endian, so a first byte of 1 followed by zeros encodes the
  // coordinate 1.
  small_order[0] = 1;
  EXPECT_FALSE(x25519(alice, small_order));
}

TEST(Random, FillsAndDiffers) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means the
  // generator is not filling the buffers.
  EXPECT_NE(a, b);
  EXPECT_TRUE(ct_equal(a, a));
  EXPECT_FALSE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, ByteView(a).first(31)));
}

TEST(Random, UuidsAreVersionFourInTheirHyphenatedForm) {
  // A single draw could have the right version digit by luck, 1 time in 16; 64 draws make a
  // missing bit mask show up.
  for (int i = 0; i < 64; ++i) {
    const auto uuid = random_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    // The 16 bytes give 32 hex digits, and four hyphens bring the length to 36.
    ASSERT_EQ(uuid->size(), 36u) << *uuid;
    for (std::size_t at = 0; at < uuid->size(); ++at) {
      const char c = (*uuid)[at];
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(c, '-') << *uuid;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *uuid;
      }
    }
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    // The variant fixes the top two bits of this digit to binary 10, leaving the values 8 to b.
    EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos) << *uuid;
  }
  EXPECT_NE(random_uuid_v4().value(), random_uuid_v4().value());
}

}  // namespace
}  // namespace tessary::crypto
