#pragma once

#include <expected>
#include <span>
#include <vector>

#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"

// X-Wing: ML-KEM-768 combined with X25519.
namespace tessary::crypto {

inline constexpr std::size_t kXWingSeedSize = 32;
inline constexpr std::size_t kXWingPublicKeySize = 1216;
inline constexpr std::size_t kXWingCiphertextSize = 1120;
inline constexpr std::size_t kXWingEncapsSeedSize = 64;
inline constexpr std::size_t kXWingSharedSecretSize = 32;

struct XWingKeyPair {
  SecretBytes mlkem_decaps_key;          // 2,400 bytes
  SecretBytes x25519_private;            // 32 bytes
  Bytes<32> x25519_public{};             // 32 bytes
  std::vector<std::uint8_t> public_key;  // 1,216 bytes: ML-KEM ek ‖ X25519 public key
};

struct XWingEncapsulation {
  std::vector<std::uint8_t> ciphertext;  // 1,120 bytes: ML-KEM ciphertext ‖ X25519 ephemeral key
  SecretBytes shared_secret;             // 32 bytes
};

// Keys from a 32-byte seed: SHAKE256(seed, 96) gives d, z and the X25519 private key.
XWingKeyPair xwing_keygen(std::span<const std::uint8_t, kXWingSeedSize> seed);

// Encapsulation to a 1,216-byte public key with 64 random bytes; refuses a key of another length
// or one whose ML-KEM part fails the encapsulation-key check (or whose X25519 part gives no
// shared secret).
std::expected<XWingEncapsulation, CryptoFailure> xwing_encaps(
    ByteView public_key, std::span<const std::uint8_t, kXWingEncapsSeedSize> eseed);

// Decapsulation. A ciphertext not made for the key gives an unrelated secret; the only failure is
// an X25519 part that gives the all-zero secret, which the caller treats as any failed opening.
std::expected<SecretBytes, CryptoFailure> xwing_decaps(const XWingKeyPair& key,
                                                       ByteView ciphertext);

// SHA3-256(ss_M ‖ ss_X ‖ ct_X ‖ pk_X ‖ 5C 2E 2F 2F 5E 5C); every input is 32 bytes.
Bytes<32> xwing_combine(ByteView ss_mlkem, ByteView ss_x25519, ByteView ct_x25519,
                        ByteView pk_x25519);

}  // namespace tessary::crypto
