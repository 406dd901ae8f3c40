#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"

// ML-KEM-768 of FIPS 203 (final). Every operation on a secret runs in time independent of it: no
// branch, table index or division depends on secret data.
namespace tessary::crypto {

inline constexpr std::size_t kMlKem768EncapsKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;

struct MlKem768KeyPair {
  std::vector<std::uint8_t> encaps_key;  // 1,184 bytes
  SecretBytes decaps_key;                // 2,400 bytes: dk_PKE ‖ ek ‖ H(ek) ‖ z
};

struct MlKemEncapsulation {
  std::vector<std::uint8_t> ciphertext;  // 1,088 bytes
  SecretBytes shared_secret;             // 32 bytes
};

// ML-KEM.KeyGen_internal(d, z); d and z are 32 bytes each.
MlKem768KeyPair mlkem768_keygen_internal(std::span<const std::uint8_t, 32> d,
                                         std::span<const std::uint8_t, 32> z);

// The encapsulation-key check: 1,184 bytes whose 1,152-byte polynomial part re-encodes to itself
// (every coefficient below q).
bool mlkem768_encaps_key_is_valid(ByteView encaps_key);

// ML-KEM.Encaps_internal with the 32-byte message `m`; the key must have passed the check.
MlKemEncapsulation mlkem768_encaps_internal(
    std::span<const std::uint8_t, kMlKem768EncapsKeySize> ek, std::span<const std::uint8_t, 32> m);
// The check, then Encaps_internal; a key that fails the check is refused.
std::expected<MlKemEncapsulation, CryptoFailure> mlkem768_encaps(
    ByteView encaps_key, std::span<const std::uint8_t, 32> m);

// ML-KEM.Decaps with implicit rejection: a ciphertext not made for the key yields J(z ‖ c), chosen
// by a mask, never by a branch. `dk` is a key made by keygen.
SecretBytes mlkem768_decaps(std::span<const std::uint8_t, kMlKem768DecapsKeySize> dk,
                            std::span<const std::uint8_t, kMlKem768CiphertextSize> c);

}  // namespace tessary::crypto
