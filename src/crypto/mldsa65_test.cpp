/*
 * Tests ML-DSA-65 verification with keys and signatures made by a separate peer program. A helper
 * sends all its requests in one batch and pairs the replies with their messages. The tests then
 * check that untouched signatures verify, and that altering the message, signature bytes, length,
 * hint encoding, context or key makes verification fail. The hint cases edit the encoding at known
 * offsets, so they depend on the signature layout: challenge, five packed polynomials, then hints.
 */
#include "crypto/mldsa65.hpp"

#include <gtest/gtest.h>

#include "crypto/peer_testing.hpp"

namespace tessary::crypto {
namespace {

using testing::hex_of;
using testing::unhex;

// This is 3248, and 3248 + 61 gives the full signature size of 3309.
constexpr std::size_t kHintOffset = 48 + 5 * 640;  // the 61 hint bytes: 55 indices, 6 counts
constexpr std::size_t kOmega = 55;

struct Signed {
  std::vector<std::uint8_t> public_key, message, signature;
};

// Signatures made by the peer, never by code of ours.
std::vector<Signed> peer_signatures(int count, std::uint64_t seed, const char* context = nullptr) {
  testing::TestBytes random(seed);
  std::vector<Signed> out(count);
  std::vector<nlohmann::json> requests;
  for (int i = 0; i < count; ++i) {
    const auto key_seed = random.next(32);
    // Lengths run 0, 37, 74 and so on, wrapping at 300 (case 9 gets 33), so the first message is
    // empty.
    out[i].message = random.next(static_cast<std::size_t>(i * 37 % 300));
    requests.push_back({{"op", "mldsa65_public"}, {"seed", hex_of(key_seed)}});
    nlohmann::json sign = {
        {"op", "mldsa65_sign"}, {"seed", hex_of(key_seed)}, {"msg", hex_of(out[i].message)}};
    if (context != nullptr) sign["context"] = context;
    requests.push_back(sign);
  }
  const auto replies = testing::run_peer(requests);
  for (int i = 0; i < count; ++i) {
    // Each case queued two requests, key first, so replies 2i and 2i + 1 belong to case i.
    out[i].public_key = unhex(replies[2 * i]["pk"]);
    out[i].signature = unhex(replies[2 * i + 1]["sig"]);
  }
  return out;
}

TEST(MlDsa65, PeerSignaturesVerify) {
  const auto all = peer_signatures(100, 11);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const Signed& s = all[i];
    EXPECT_TRUE(mldsa65_verify(s.public_key, s.message, s.signature));
    const MlDsa65Verifier verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize>(
        s.public_key.data(), kMlDsa65PublicKeySize));
    EXPECT_TRUE(verifier.verify(s.message, s.signature));
    // Another message fails.
    auto other = s.message;
    other.push_back(0);
    EXPECT_FALSE(verifier.verify(other, s.signature));
  }
}

TEST(MlDsa65, AlteredSignaturesFail) {
  const auto all = peer_signatures(12, 12);
  int swapped_cases = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const Signed& s = all[i];
    auto verify = [&](const std::vector<std::uint8_t>& sig) {
      return mldsa65_verify(s.public_key, s.message, sig);
    };
    ASSERT_TRUE(verify(s.signature));

    auto flipped = s.signature;
    // Case 0 changes the challenge; cases 1 to 11 hit bytes 271 to 2981, all within the packed z
    // polynomials and before the hints.
    flipped[(i * 271) % flipped.size()] ^= 0x04;
    EXPECT_FALSE(verify(flipped));

    EXPECT_FALSE(verify(std::vector<std::uint8_t>(s.signature.begin(), s.signature.end() - 1)));
    auto longer = s.signature;
    longer.push_back(0);
    EXPECT_FALSE(verify(longer));

    // The counts are running totals: polynomial p owns the indices from counts[p − 1], or 0 for
    // the first, up to counts[p]. Within that range they must strictly increase.
    const std::uint8_t* counts = s.signature.data() + kHintOffset + kOmega;
    // Two indices of one polynomial swapped: the same set of hints, written out of order.
    std::size_t begin = 0;
    for (std::size_t p = 0; p < 6; ++p) {
      if (counts[p] - begin >= 2) {
        auto swapped = s.signature;
        std::swap(swapped[kHintOffset + begin], swapped[kHintOffset + begin + 1]);
        EXPECT_FALSE(verify(swapped));
        ++swapped_cases;
        break;
      }
      begin = counts[p];
    }
    // A count above 55.
    auto too_many = s.signature;
    too_many[kHintOffset + kOmega + 5] = 56;
    EXPECT_FALSE(verify(too_many));
    // A non-zero byte in the unused part of the index list (the hint set itself unchanged).
    if (counts[5] < kOmega) {
      // With fewer than 55 hints the last index byte is padding and must be zero. With all 55 in
      // use it would be a real index, hence the condition.
      auto unused = s.signature;
      unused[kHintOffset + kOmega - 1] = 1;
      EXPECT_FALSE(verify(unused));
    }
  }
  // A polynomial with fewer than two hints offers nothing to swap, so this makes sure the ordering
  // check ran at least once.
  EXPECT_GT(swapped_cases, 0);
}

TEST(MlDsa65, ASignatureWithAContextDoesNotVerifyWithoutOne) {
  for (const Signed& s : peer_signatures(3, 13, "x")) {
    // The verifier hashes the two zero bytes of an empty context before the message, so its
    // challenge differs from the signer's.
    EXPECT_FALSE(mldsa65_verify(s.public_key, s.message, s.signature));
  }
}

TEST(MlDsa65, AnyKeyBytesDecodeButOnlyTheRightLengthVerifies) {
  const auto s = peer_signatures(1, 14).front();
  EXPECT_FALSE(mldsa65_verify(ByteView(s.public_key).first(1951), s.message, s.signature));
  // All bits set makes every 10-bit t1 value 1023, and 1023 · 2^13 = q − 1 is still a reduced
  // coefficient.
  const std::vector<std::uint8_t> ones(kMlDsa65PublicKeySize, 0xff);
  const MlDsa65Verifier any(
      std::span<const std::uint8_t, kMlDsa65PublicKeySize>(ones.data(), ones.size()));
  EXPECT_FALSE(any.verify(s.message, s.signature));
}

}  // namespace
}  // namespace tessary::crypto
