// Run under valgrind's memcheck: the secret parts of the decapsulation key are marked undefined,
// so any branch or memory address that depends on them is reported as an error. Exits 0 when
// decapsulation also gives the right secrets.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/mlkem768.hpp"
#include "crypto/xwing.hpp"

namespace {

using namespace tessary::crypto;
using tessary::SecretBytes;

constexpr std::size_t kDkPkeSize = 1152;  // the secret vector ŝ
constexpr std::size_t kZOffset = kMlKem768DecapsKeySize - 32;

void mark_secret(SecretBytes& dk) {
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), kDkPkeSize);
  VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + kZOffset, 32);
}

bool same(const SecretBytes& got, const SecretBytes& want) {
  VALGRIND_MAKE_MEM_DEFINED(got.data(), got.size());
  return got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace

int main() {
  std::uint8_t d[32], z[32], m[32], seed[32], eseed[64];
  for (int i = 0; i < 32; ++i) {
    d[i] = static_cast<std::uint8_t>(i);
    z[i] = static_cast<std::uint8_t>(100 + i);
    m[i] = static_cast<std::uint8_t>(200 + i);
    seed[i] = static_cast<std::uint8_t>(7 * i);
  }
  for (int i = 0; i < 64; ++i) eseed[i] = static_cast<std::uint8_t>(3 * i + 1);
  bool ok = true;

  // ML-KEM-768: a matching ciphertext and a rejected one.
  MlKem768KeyPair keys = mlkem768_keygen_internal(d, z);
  const MlKemEncapsulation enc = mlkem768_encaps(keys.encaps_key, m).value();
  std::vector<std::uint8_t> rejected = enc.ciphertext;
  rejected[5] ^= 1;
  const SecretBytes implicit =
      mlkem768_decaps(std::span<const std::uint8_t, kMlKem768DecapsKeySize>(keys.decaps_key.data(),
                                                                            kMlKem768DecapsKeySize),
                      std::span<const std::uint8_t, kMlKem768CiphertextSize>(
                          rejected.data(), kMlKem768CiphertextSize));
  mark_secret(keys.decaps_key);
  const auto dk = std::span<const std::uint8_t, kMlKem768DecapsKeySize>(keys.decaps_key.data(),
                                                                        kMlKem768DecapsKeySize);
  ok &= same(mlkem768_decaps(dk, std::span<const std::uint8_t, kMlKem768CiphertextSize>(
                                     enc.ciphertext.data(), kMlKem768CiphertextSize)),
             enc.shared_secret);
  ok &= same(mlkem768_decaps(dk, std::span<const std::uint8_t, kMlKem768CiphertextSize>(
                                     rejected.data(), kMlKem768CiphertextSize)),
             implicit);

  // X-Wing: the ML-KEM part of the key is secret in the same way.
  XWingKeyPair xkeys = xwing_keygen(seed);
  const XWingEncapsulation xenc = xwing_encaps(xkeys.public_key, eseed).value();
  mark_secret(xkeys.mlkem_decaps_key);
  auto xss = xwing_decaps(xkeys, xenc.ciphertext);
  ok &= xss.has_value() && same(*xss, xenc.shared_secret);

  std::puts(ok ? "decapsulation gave the expected secrets" : "decapsulation gave wrong secrets");
  return ok ? 0 : 1;
}
