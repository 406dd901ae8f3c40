/*
 * Runs the three Ed25519 functions over published vectors and over inputs built to fail one
 * particular rule. The forged signatures are made to satisfy the verification equation, so that a
 * refusal must come from the range or small-order checks and not from a failed equation. Helpers
 * build them with libsodium's scalar arithmetic modulo the group order L.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.hpp"

namespace tessary::crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) { return hex_decode(text).value(); }

// The fields are hex text, decoded at each use; an empty message stands for zero bytes.
struct Rfc8032Case {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerify) {
  for (const auto& c : kCases) {
    const auto pk = ed25519_public_from_seed(hex(c.seed));
    EXPECT_EQ(hex_encode(pk), c.public_key);
    EXPECT_TRUE(ed25519_point_decodes(pk));
    EXPECT_TRUE(ed25519_verify_strict(pk, hex(c.message), hex(c.signature)));
    auto wrong = hex(c.signature);
    // Byte 5 lies in R, the first 32 bytes of the signature; s fills the other 32.
    wrong[5] ^= 0x10;
    EXPECT_FALSE(ed25519_verify_strict(pk, hex(c.message), wrong));
  }
}

// Little-endian 256-bit addition.
std::vector<std::uint8_t> add_le(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. A carry out of byte 31 is
    // dropped, and both inputs need at least 32 bytes.
    const unsigned sum = a[i] + b[i] + carry;
    a[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return a;
}

TEST(Ed25519, SPlusTheGroupOrderIsRefused) {
  const auto& c = kCases[0];
  const auto pk = hex(c.public_key);
  auto sig = hex(c.signature);
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // B has order L, so s + L satisfies the same equation as s and only the range check on s can
  // refuse it. As s is below L and L is just over 2^252, the sum fits in 32 bytes and no carry is
  // lost.
  const auto s = add_le(std::vector<std::uint8_t>(sig.begin() + 32, sig.end()), order);
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  EXPECT_FALSE(ed25519_verify_strict(pk, {}, sig));
}

// k = SHA-512(R ‖ A ‖ M) mod L.
std::vector<std::uint8_t> challenge(ByteView r, ByteView a, ByteView message) {
  std::vector<std::uint8_t> input(r.begin(), r.end());
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), message.begin(), message.end());
  auto digest = sha512(input);
  std::vector<std::uint8_t> k(32);
  // The reduction reads 64 bytes, exactly the length of a SHA-512 digest.
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  return k;
}

TEST(Ed25519, SmallOrderRIsRefusedEvenWhenTheEquationHolds) {
  ASSERT_GE(sodium_init(), 0);
  const auto seed = hex(kCases[0].seed);
  const auto pk = hex(kCases[0].public_key);
  // The secret scalar a, reduced modulo L.
  auto h = sha512(seed);
  // This is the clamping of Ed25519 key derivation on the first half of the hash: the low three
  // bits are cleared, bit 255 is cleared and bit 254 is set. Without it, a would not match pk and
  // the equation would not hold.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction expects 64 bytes. Zeros in the upper half leave the little-endian value of the
  // scalar unchanged.
  std::uint8_t wide[64] = {};
  std::copy(h.begin(), h.begin() + 32, wide);
  std::uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  // R = identity, s = k·a: [s]B − [k]A = identity = R.
  std::vector<std::uint8_t> r(32, 0);
  // The identity has x = 0 and y = 1, so its encoding is a 1 followed by 31 zero bytes.
  r[0] = 1;
  const std::vector<std::uint8_t> message = {'m'};
  const auto k = challenge(r, pk, message);
  std::vector<std::uint8_t> sig = r;
  sig.resize(64);
  // pk is [a]B, so [k]A equals [k·a]B and cancels [s]B.
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a);
  EXPECT_FALSE(ed25519_verify_strict(pk, message, sig));
}

TEST(Ed25519, SmallOrderAIsRefusedEvenWhenTheEquationHolds) {
  ASSERT_GE(sodium_init(), 0);
  // A = identity, R = [r]B, s = r: [s]B − [k]A = R.
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;
  // Decoding says nothing about the order of a point, so the identity passes here and is left for
  // verification to refuse.
  EXPECT_TRUE(ed25519_point_decodes(identity));
  // Read as little-endian this is 7 + 256 + 2·65536 + 3·2^24 = 50462983, nonzero and below L, so
  // the reduction keeps it as it is.
  std::uint8_t wide[64] = {7, 1, 2, 3};
  std::vector<std::uint8_t> sig(64);
  crypto_core_ed25519_scalar_reduce(sig.data() + 32, wide);
  // The noclamp variant is needed because clamping would multiply B by a scalar other than s, and
  // R would no longer equal [s]B.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), sig.data() + 32), 0);
  const std::vector<std::uint8_t> message = {'m'};
  EXPECT_FALSE(ed25519_verify_strict(identity, message, sig));
}

TEST(Ed25519, NonCanonicalEncodingsDoNotDecode) {
  // y = p + 1 encodes the identity's y non-canonically; y = p itself is out of range too.
  auto non_canonical = hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The bytes differ from those of p only in the first one, ee against ed, so y is p + 1 and the
  // range check stops it.
  EXPECT_FALSE(ed25519_point_decodes(non_canonical));
  EXPECT_FALSE(ed25519_verify_strict(non_canonical, {}, hex(kCases[0].signature)));
  EXPECT_FALSE(ed25519_point_decodes(
      hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // y = 2 has no x on the curve.
  auto off_curve = std::vector<std::uint8_t>(32, 0);
  off_curve[0] = 2;
  EXPECT_FALSE(ed25519_point_decodes(off_curve));
  // x = 0 with the sign bit set is refused (y = 1, sign bit).
  auto negative_zero = std::vector<std::uint8_t>(32, 0);
  negative_zero[0] = 1;
  // Byte 31 is the most significant, and its top bit is the sign. With that bit cleared y is 1,
  // which gives x² = 0 and leads to the sign test.
  negative_zero[31] = 0x80;
  EXPECT_FALSE(ed25519_point_decodes(negative_zero));
}

}  // namespace
}  // namespace tessary::crypto
