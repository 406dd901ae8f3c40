/*
 * Tests the hybrid key encapsulation against draft vectors, an independent Node peer and
 * deliberately damaged inputs. Fixed seeds make key generation and encapsulation repeatable, so
 * whole keys, ciphertexts and secrets can be compared in hex. The peer test queues its requests
 * first and reads the replies back by position, so the two loops must keep the same order.
 */
#include "crypto/xwing.hpp"

#include <gtest/gtest.h>

#include "crypto/keccak.hpp"
#include "crypto/peer_testing.hpp"

namespace tessary::crypto {
namespace {

using testing::hex_of;
using testing::unhex;

// The result is a view: the vector must hold at least 32 bytes and outlive it.
std::span<const std::uint8_t, 32> seed_of(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}
std::span<const std::uint8_t, 64> eseed_of(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, 64>(bytes.data(), 64);
}

TEST(XWing, DraftVectorsPassKeyGenerationEncapsulationAndDecapsulation) {
  const auto vectors = nlohmann::json::parse(
      testing::read_file(testing::vector_path("x-wing/draft-10-appendix-c.json")));
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    const auto seed = unhex(v["seed"]);
    const auto keys = xwing_keygen(seed_of(seed));
    EXPECT_EQ(hex_of(keys.public_key), v["pk"]);
    const auto eseed = unhex(v["eseed"]);
    const auto enc = xwing_encaps(keys.public_key, eseed_of(eseed));
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex_of(enc->ciphertext), v["ct"]);
    EXPECT_EQ(hex_of(enc->shared_secret), v["ss"]);
    // Decapsulates the ciphertext from the vector file, so this check does not rest on the
    // encapsulation above.
    const auto ss = xwing_decaps(keys, unhex(v["ct"]));
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex_of(*ss), v["ss"]);
  }
}

TEST(XWing, AgreesWithThePeerOnRandomSeeds) {
  constexpr int kRounds = 50;
  testing::TestBytes random(7);
  std::vector<std::vector<std::uint8_t>> seeds, eseeds;
  std::vector<XWingKeyPair> keys;
  std::vector<XWingEncapsulation> encs;
  std::vector<nlohmann::json> requests;
  for (int i = 0; i < kRounds; ++i) {
    seeds.push_back(random.next(32));
    eseeds.push_back(random.next(64));
    keys.push_back(xwing_keygen(seed_of(seeds.back())));
    encs.push_back(xwing_encaps(keys.back().public_key, eseed_of(eseeds.back())).value());
    // Each round adds three requests in a fixed order, so round i finds its replies at 3i, 3i + 1
    // and 3i + 2; round 2 uses 6, 7 and 8.
    requests.push_back({{"op", "xwing_keygen"}, {"seed", hex_of(seeds.back())}});
    requests.push_back({{"op", "xwing_encaps"},
                        {"pk", hex_of(keys.back().public_key)},
                        {"eseed", hex_of(eseeds.back())}});
    // The peer decapsulates a ciphertext it did not make for this key (another round's).
    const auto& other = i == 0 ? encs.back().ciphertext : encs[i - 1].ciphertext;
    requests.push_back(
        {{"op", "xwing_decaps"}, {"seed", hex_of(seeds.back())}, {"ct", hex_of(other)}});
  }
  const auto replies = testing::run_peer(requests);
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[3 * i]["pk"], hex_of(keys[i].public_key));
    EXPECT_EQ(replies[3 * i + 1]["ct"], hex_of(encs[i].ciphertext));
    EXPECT_EQ(replies[3 * i + 1]["ss"], hex_of(encs[i].shared_secret));
    const auto& other = i == 0 ? encs[i].ciphertext : encs[i - 1].ciphertext;
    // From round 1 on, the ciphertext belongs to the previous round's key. ML-KEM then yields an
    // unrelated secret instead of an error, and both implementations must arrive at the same one.
    EXPECT_EQ(replies[3 * i + 2]["ss"], hex_of(xwing_decaps(keys[i], other).value()));
  }
}

TEST(XWing, RefusesBadPublicKeys) {
  const std::vector<std::uint8_t> seed(32, 3), eseed(64, 4);
  const auto keys = xwing_keygen(seed_of(seed));
  // One byte short of 1,216 is refused here, and one byte over below.
  EXPECT_FALSE(xwing_encaps(ByteView(keys.public_key).first(1215), eseed_of(eseed)));
  auto long_key = keys.public_key;
  long_key.push_back(0);
  EXPECT_FALSE(xwing_encaps(long_key, eseed_of(eseed)));
  auto bad_mlkem = keys.public_key;
  // The first 12-bit coefficient is byte 0 plus the low half of byte 1 shifted up by eight. These
  // two lines make it 0xfff = 4095, above the largest allowed value of 3328, so the
  // encapsulation-key check must refuse it.
  bad_mlkem[0] = 0xff;
  bad_mlkem[1] |= 0x0f;
  EXPECT_FALSE(xwing_encaps(bad_mlkem, eseed_of(eseed)));
  // An X25519 part of small order gives no shared secret.
  auto small_order = keys.public_key;
  // Zero is a coordinate of small order. The ML-KEM part stays intact, so the refusal has to come
  // from X25519.
  std::fill(small_order.end() - 32, small_order.end(), 0);
  EXPECT_FALSE(xwing_encaps(small_order, eseed_of(eseed)));
}

TEST(XWing, DecapsulationOfASmallOrderX25519PartFails) {
  const std::vector<std::uint8_t> seed(32, 3), eseed(64, 4);
  const auto keys = xwing_keygen(seed_of(seed));
  auto ct = xwing_encaps(keys.public_key, eseed_of(eseed)).value().ciphertext;
  // The length stays at 1,120 bytes, so this passes the size check and fails in the key agreement.
  std::fill(ct.end() - 32, ct.end(), 0);
  EXPECT_FALSE(xwing_decaps(keys, ct));
  EXPECT_FALSE(xwing_decaps(keys, ByteView(ct).first(1119)));
}

TEST(XWing, CombinerPutsTheLabelLast) {
  // Each input has its own fill value, so swapping two of them would change the hash.
  const std::vector<std::uint8_t> a(32, 1), b(32, 2), c(32, 3), d(32, 4);
  std::vector<std::uint8_t> input;
  for (const auto* part : {&a, &b, &c, &d}) input.insert(input.end(), part->begin(), part->end());
  for (std::uint8_t byte : {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c}) input.push_back(byte);
  EXPECT_EQ(hex_of(xwing_combine(a, b, c, d)), hex_of(sha3_256(input)));
}

}  // namespace
}  // namespace tessary::crypto
