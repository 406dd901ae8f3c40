/*
 * Checks the ML-KEM-768 functions against outside answers: a peer implementation for generated
 * keys, and vector files for hostile ciphertexts and malformed keys. The peer test computes
 * everything locally first, sends one batch of requests, then pairs replies with rounds by
 * position. The file-driven tests count the cases they handle, so input that yields no cases fails
 * instead of passing silently. Tests share no state.
 */
#include "crypto/mlkem768.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/peer_testing.hpp"

namespace tessary::crypto {
namespace {

using testing::hex_of;
using testing::unhex;

// Turns a vector into the fixed-size view the API takes. The span borrows the bytes, so the vector
// must outlive it and keep its size.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

TEST(MlKem768, AgreesWithThePeerOnRandomKeys) {
  constexpr int kRounds = 100;
  testing::TestBytes random(1);
  struct Round {
    std::vector<std::uint8_t> d, z, m;
    MlKem768KeyPair keys;
    MlKemEncapsulation enc;
    std::vector<std::uint8_t> flipped;
  };
  std::vector<Round> rounds(kRounds);
  std::vector<nlohmann::json> requests;
  for (int i = 0; i < kRounds; ++i) {
    Round& r = rounds[i];
    r.d = random.next(32);
    r.z = random.next(32);
    r.m = random.next(32);
    r.keys = mlkem768_keygen_internal(fixed<32>(r.d), fixed<32>(r.z));
    r.enc = mlkem768_encaps(r.keys.encaps_key, fixed<32>(r.m)).value();
    r.flipped = r.enc.ciphertext;
    // Flips one bit, at a place that moves with the round: i = 13 flips bit 5 of byte 130. The
    // last round reaches byte 990, still inside the 1,088-byte ciphertext.
    r.flipped[i * 10 % r.flipped.size()] ^= static_cast<std::uint8_t>(1 << (i % 8));
    requests.push_back({{"op", "mlkem768_keygen"}, {"d", hex_of(r.d)}, {"z", hex_of(r.z)}});
    requests.push_back(
        {{"op", "mlkem768_encaps"}, {"ek", hex_of(r.keys.encaps_key)}, {"m", hex_of(r.m)}});
    requests.push_back(
        {{"op", "mlkem768_decaps"}, {"dk", hex_of(r.keys.decaps_key)}, {"ct", hex_of(r.flipped)}});
  }
  const auto replies = testing::run_peer(requests);
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const Round& r = rounds[i];
    // Each round pushed keygen, encaps and decaps in that order, so round 2 owns replies 6, 7 and
    // 8. A request added above must change this stride.
    const auto& keygen = replies[3 * i];
    const auto& encaps = replies[3 * i + 1];
    const auto& rejected = replies[3 * i + 2];
    EXPECT_EQ(keygen["ek"], hex_of(r.keys.encaps_key));
    EXPECT_EQ(keygen["dk"], hex_of(r.keys.decaps_key));
    EXPECT_EQ(encaps["ct"], hex_of(r.enc.ciphertext));
    EXPECT_EQ(encaps["ss"], hex_of(r.enc.shared_secret));
    const auto dk = std::span<const std::uint8_t, kMlKem768DecapsKeySize>(r.keys.decaps_key.data(),
                                                                          kMlKem768DecapsKeySize);
    EXPECT_EQ(hex_of(mlkem768_decaps(dk, fixed<kMlKem768CiphertextSize>(r.enc.ciphertext))),
              hex_of(r.enc.shared_secret));
    // A flipped bit: implicit rejection, the same J(z ‖ c) on both sides.
    const auto implicit = mlkem768_decaps(dk, fixed<kMlKem768CiphertextSize>(r.flipped));
    EXPECT_EQ(rejected["ss"], hex_of(implicit));
    // Agreement with the peer alone would not show that the changed ciphertext lost the real
    // secret.
    EXPECT_NE(hex_of(implicit), hex_of(r.enc.shared_secret));
  }
}

// Ciphertexts whose re-encryption differs only after a zero byte (a strcmp-style comparison
// would accept them): decapsulation must reject them implicitly.
TEST(MlKem768, StrcmpVectorsAreRejectedImplicitly) {
  std::istringstream lines(testing::read_file(testing::vector_path("ml-kem/strcmp-768.txt")));
  std::map<std::string, std::vector<std::uint8_t>> values;
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = hex_decode(line.substr(eq + 3)).value();
    // A case is complete once three distinct names are held, in whatever order they came. Clearing
    // the map afterwards is essential: otherwise its size would stay at 3 and the next line would
    // trigger a check on mixed cases.
    if (values.size() == 3) {
      const auto k = mlkem768_decaps(fixed<kMlKem768DecapsKeySize>(values["dk"]),
                                     fixed<kMlKem768CiphertextSize>(values["c"]));
      EXPECT_EQ(hex_of(k), hex_of(values["K"]));
      values.clear();
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(MlKem768, EveryModulusVectorKeyIsRefused) {
  const auto result = test::run_process(
      "/bin/gzip", {"gzip", "-dc", testing::vector_path("ml-kem/modulus-768.txt.gz")});
  ASSERT_EQ(result.exit_code, 0);
  std::istringstream lines(result.out);
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto ek = hex_decode(line).value();
    ASSERT_EQ(ek.size(), kMlKem768EncapsKeySize);
    EXPECT_FALSE(mlkem768_encaps_key_is_valid(ek));
    std::vector<std::uint8_t> m(32, 1);
    // The message content is irrelevant here, since the key check comes before encapsulation.
    EXPECT_FALSE(mlkem768_encaps(ek, fixed<32>(m)));
    ++refused;
  }
  EXPECT_GT(refused, 100);
}

TEST(MlKem768, KeyCheckAcceptsGoodKeysAndRefusesOtherLengths) {
  std::vector<std::uint8_t> seed(32, 9);
  const auto keys = mlkem768_keygen_internal(fixed<32>(seed), fixed<32>(seed));
  EXPECT_TRUE(mlkem768_encaps_key_is_valid(keys.encaps_key));
  EXPECT_FALSE(mlkem768_encaps_key_is_valid(ByteView(keys.encaps_key).first(1183)));
  // The largest 12-bit value in the first coefficient: 4095 >= q.
  auto bad = keys.encaps_key;
  bad[0] = 0xff;
  // Coefficients are packed low bits first, so the first is bad[0] plus the low nibble of bad[1]
  // times 256: 255 + 3840 = 4095. The OR leaves the high nibble, part of the second coefficient,
  // unchanged.
  bad[1] |= 0x0f;
  EXPECT_FALSE(mlkem768_encaps_key_is_valid(bad));
}

}  // namespace
}  // namespace tessary::crypto
