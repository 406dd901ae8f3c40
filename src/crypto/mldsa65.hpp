#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/bytes.hpp"

// ML-DSA-65 of FIPS 204 (final), verification only, with the empty context string.
namespace tessary::crypto {

inline constexpr std::size_t kMlDsa65PublicKeySize = 1952;
inline constexpr std::size_t kMlDsa65SignatureSize = 3309;

// A public key expanded once for verification: Â, NTT(t1·2^13) and tr. Any 1,952 bytes decode.
class MlDsa65Verifier {
 public:
  explicit MlDsa65Verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize> public_key);
  MlDsa65Verifier(MlDsa65Verifier&&) noexcept;
  MlDsa65Verifier& operator=(MlDsa65Verifier&&) noexcept;
  ~MlDsa65Verifier();

  // ML-DSA.Verify(pk, message, signature, ctx = empty): M' = 00 00 ‖ message. A signature of
  // any length but 3,309 bytes, a hint encoding that is not strict, ‖z‖∞ ≥ γ1 − β or a
  // challenge that does not match fails.
  bool verify(ByteView message, ByteView signature) const;

 private:
  struct Expanded;
  std::unique_ptr<Expanded> key_;
};

// Decodes the key and verifies; false for a key that is not 1,952 bytes.
bool mldsa65_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace tessary::crypto
