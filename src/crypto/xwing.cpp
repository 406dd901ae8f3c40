/*
 * Combines ML-KEM-768 and X25519 into one key encapsulation with a single 32-byte secret. Key
 * generation stretches one seed into both private keys. Encapsulation and decapsulation each
 * obtain the two component secrets and end in the same hash, so both sides must feed it equal
 * values in the same order. In public keys and ciphertexts the ML-KEM part comes first and the
 * X25519 part fills the last 32 bytes.
 */
#include "crypto/xwing.hpp"

#include <cstring>

#include "crypto/keccak.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"

namespace tessary::crypto {

Bytes<32> xwing_combine(ByteView ss_mlkem, ByteView ss_x25519, ByteView ct_x25519,
                        ByteView pk_x25519) {
  static constexpr std::uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
  // These are the SHA3-256 parameters: a rate of 200 - 2 * 32 = 136 bytes and the SHA-3 domain
  // suffix 0x06.
  KeccakSponge sponge(136, 0x06);
  sponge.absorb(ss_mlkem);
  sponge.absorb(ss_x25519);
  sponge.absorb(ct_x25519);
  sponge.absorb(pk_x25519);
  sponge.absorb(kLabel);
  Bytes<32> out;
  sponge.squeeze(out);
  return out;
}

XWingKeyPair xwing_keygen(std::span<const std::uint8_t, kXWingSeedSize> seed) {
  SecretBytes expanded(96);
  shake256(seed, expanded);
  // Bytes 0 to 31 are d and bytes 32 to 63 are z; the X25519 private key takes bytes 64 to 95.
  MlKem768KeyPair mlkem = mlkem768_keygen_internal(std::span(expanded.data(), 32).first<32>(),
                                                   std::span(expanded.data() + 32, 32).first<32>());
  XWingKeyPair pair;
  pair.mlkem_decaps_key = std::move(mlkem.decaps_key);
  pair.x25519_private = SecretBytes(expanded.data() + 64, 32);
  pair.x25519_public = x25519_public(pair.x25519_private);
  pair.public_key = std::move(mlkem.encaps_key);
  pair.public_key.insert(pair.public_key.end(), pair.x25519_public.begin(),
                         pair.x25519_public.end());
  return pair;
}

std::expected<XWingEncapsulation, CryptoFailure> xwing_encaps(
    ByteView public_key, std::span<const std::uint8_t, kXWingEncapsSeedSize> eseed) {
  if (public_key.size() != kXWingPublicKeySize) {
    return std::unexpected(CryptoFailure{"X-Wing: the public key is not 1,216 bytes"});
  }
  const ByteView pk_x = public_key.subspan(kMlKem768EncapsKeySize);
  // The first half of the seed drives ML-KEM and the second half is the ephemeral X25519 private
  // key, so equal seeds give equal ciphertexts.
  auto mlkem = mlkem768_encaps(public_key.first(kMlKem768EncapsKeySize), eseed.first<32>());
  if (!mlkem) return std::unexpected(mlkem.error());
  const ByteView ek_x = eseed.subspan(32, 32);
  const Bytes<32> ct_x = x25519_public(ek_x);
  auto ss_x = x25519(ek_x, pk_x);
  if (!ss_x) return std::unexpected(ss_x.error());
  Bytes<32> ss = xwing_combine(mlkem->shared_secret, *ss_x, ct_x, pk_x);
  // The plain arrays holding secrets are wiped by hand once their contents have been used or
  // copied.
  secure_zero(ss_x->data(), ss_x->size());
  XWingEncapsulation out;
  out.ciphertext = std::move(mlkem->ciphertext);
  out.ciphertext.insert(out.ciphertext.end(), ct_x.begin(), ct_x.end());
  out.shared_secret = SecretBytes(ss.data(), ss.size());
  secure_zero(ss.data(), ss.size());
  return out;
}

std::expected<SecretBytes, CryptoFailure> xwing_decaps(const XWingKeyPair& key,
                                                       ByteView ciphertext) {
  // The fixed-size views below require these exact lengths, so the check must come before them.
  if (ciphertext.size() != kXWingCiphertextSize ||
      key.mlkem_decaps_key.size() != kMlKem768DecapsKeySize || key.x25519_private.size() != 32) {
    return std::unexpected(CryptoFailure{"X-Wing: bad sizes"});
  }
  const ByteView ct_x = ciphertext.subspan(kMlKem768CiphertextSize);
  SecretBytes ss_m = mlkem768_decaps(std::span(key.mlkem_decaps_key.data(), kMlKem768DecapsKeySize)
                                         .first<kMlKem768DecapsKeySize>(),
                                     ciphertext.first<kMlKem768CiphertextSize>());
  auto ss_x = x25519(key.x25519_private, ct_x);
  if (!ss_x) return std::unexpected(ss_x.error());
  // The hash takes the stored public key, which must belong to x25519_private or the secret will
  // differ from the sender's.
  Bytes<32> ss = xwing_combine(ss_m, *ss_x, ct_x, key.x25519_public);
  secure_zero(ss_x->data(), ss_x->size());
  SecretBytes out(ss.data(), ss.size());
  secure_zero(ss.data(), ss.size());
  return out;
}

}  // namespace tessary::crypto
