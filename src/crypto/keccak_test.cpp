/*
 * Checks the SHA-3, SHAKE and sponge code against OpenSSL as an independent reference. Inputs come
 * from a fixed byte pattern, so a failure repeats exactly. The one-shot calls are compared over
 * lengths around the block edges; the sponge tests then split the same bytes differently between
 * calls, which must not change the output. The reset test alone needs no reference, as it compares
 * a sponge's output with its own earlier output.
 */
#include "crypto/keccak.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::crypto {
namespace {

// Byte i is (131·i + 7) mod 256, so the pattern starts 7, 138, 13. As 131 is odd, it repeats only
// after 256 bytes, and neighbouring blocks of 72, 136 or 168 bytes differ.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

std::vector<std::uint8_t> openssl_digest(const EVP_MD* md, ByteView data, std::size_t out_size) {
  std::vector<std::uint8_t> out(out_size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  // An extendable-output digest gives as many bytes as asked for, here out_size. The other branch
  // writes the digest's own fixed length, so `out` must already be that large; the length check
  // catches a mismatch.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int length = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
    EXPECT_EQ(length, out_size);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths around every rate edge (72, 136, 168) and a few multi-block inputs.
const std::vector<std::size_t> kInputSizes = {0,   1,   71,  72,  73,  135, 136, 137, 167,
                                              168, 169, 271, 272, 273, 335, 336, 337, 1000};

TEST(Keccak, OneShotHashesMatchOpenSsl) {
  for (std::size_t size : kInputSizes) {
    SCOPED_TRACE(size);
    const auto input = pattern(size);
    const auto sha3_256_out = sha3_256(input);
    EXPECT_EQ(std::vector<std::uint8_t>(sha3_256_out.begin(), sha3_256_out.end()),
              openssl_digest(EVP_sha3_256(), input, 32));
    const auto sha3_512_out = sha3_512(input);
    EXPECT_EQ(std::vector<std::uint8_t>(sha3_512_out.begin(), sha3_512_out.end()),
              openssl_digest(EVP_sha3_512(), input, 64));
    // The sizes up to 169 straddle the first block edge of SHAKE128; 500 bytes take three of its
    // blocks, or four of SHAKE256's 136-byte ones.
    for (std::size_t out_size : {1u, 32u, 167u, 168u, 169u, 500u}) {
      std::vector<std::uint8_t> out(out_size);
      shake128(input, out);
      EXPECT_EQ(out, openssl_digest(EVP_shake128(), input, out_size));
      shake256(input, out);
      EXPECT_EQ(out, openssl_digest(EVP_shake256(), input, out_size));
    }
  }
}

TEST(Keccak, AbsorbingInPiecesEqualsOneAbsorb) {
  const auto input = pattern(1000);
  for (std::size_t piece : {1u, 7u, 135u, 136u, 137u, 168u}) {
    SCOPED_TRACE(piece);
    Shake256 sponge;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // The last piece is clipped to what remains: with 7-byte pieces, 1000 = 142 · 7 + 6 leaves 6
      // bytes for the last call.
      sponge.absorb(ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    std::vector<std::uint8_t> out(64);
    sponge.squeeze(out);
    EXPECT_EQ(out, openssl_digest(EVP_shake256(), input, 64));
  }
}

TEST(Keccak, SqueezingInPiecesEqualsOneLongSqueeze) {
  const auto input = pattern(50);
  // 1181 bytes are seven SHAKE128 blocks and 5 bytes, or eight SHAKE256 blocks and 93 bytes, so
  // both streams end inside a block.
  constexpr std::size_t kTotal = 168 * 7 + 5;
  for (bool shake128_sponge : {true, false}) {
    const auto expected =
        openssl_digest(shake128_sponge ? EVP_shake128() : EVP_shake256(), input, kTotal);
    for (std::size_t piece : {1u, 7u, 168u}) {
      SCOPED_TRACE(piece);
      KeccakSponge sponge = shake128_sponge ? KeccakSponge(Shake128()) : KeccakSponge(Shake256());
      sponge.absorb(input);
      std::vector<std::uint8_t> out(kTotal);
      for (std::size_t at = 0; at < kTotal; at += piece) {
        sponge.squeeze(MutableBytes(out).subspan(at, std::min(piece, kTotal - at)));
      }
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(Keccak, ResetStartsAfresh) {
  Shake128 sponge;
  sponge.absorb(pattern(10));
  std::vector<std::uint8_t> first(20);
  sponge.squeeze(first);
  // The sponge has already squeezed here, so equal outputs show that neither the old input nor the
  // output position survives the reset.
  sponge.reset();
  sponge.absorb(pattern(10));
  std::vector<std::uint8_t> again(20);
  sponge.squeeze(again);
  EXPECT_EQ(first, again);
}

// Each of the four instances gives OpenSSL's stream for its own input, whatever the others hold:
// inputs of different lengths up to one byte short of the rate, squeezed in calls of several
// blocks and of one.
TEST(Keccak, FourWayStreamsEqualSeparateOnes) {
  for (bool shake128_sponge : {true, false}) {
    SCOPED_TRACE(shake128_sponge ? "SHAKE128" : "SHAKE256");
    const std::size_t rate = shake128_sponge ? Shake128::kRate : Shake256::kRate;
    // The input of rate − 1 bytes leaves a single byte for the padding, where the domain byte 0x1f
    // and the final 0x80 combine to 0x9f.
    const std::vector<std::vector<std::uint8_t>> inputs = {pattern(34), pattern(0),
                                                           pattern(rate - 1), pattern(33)};
    KeccakX4 four(rate, 0x1f);
    four.absorb_once(
        {ByteView(inputs[0]), ByteView(inputs[1]), ByteView(inputs[2]), ByteView(inputs[3])});
    std::vector<std::vector<std::uint8_t>> out(4, std::vector<std::uint8_t>(4 * rate));
    four.squeeze_blocks({out[0].data(), out[1].data(), out[2].data(), out[3].data()}, 3);
    four.squeeze_blocks({out[0].data() + 3 * rate, out[1].data() + 3 * rate,
                         out[2].data() + 3 * rate, out[3].data() + 3 * rate},
                        1);
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(out[k], openssl_digest(shake128_sponge ? EVP_shake128() : EVP_shake256(), inputs[k],
                                       4 * rate));
    }
  }
}

}  // namespace
}  // namespace tessary::crypto
