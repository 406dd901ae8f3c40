#pragma once

#include <expected>
#include <memory>
#include <string>

#include "crypto/bytes.hpp"

struct evp_md_ctx_st;

// SHA-2, HMAC and HKDF through OpenSSL's EVP.
namespace tessary::crypto {

Bytes<32> sha256(ByteView data);
// The SHA-256 digest as 64 lowercase hex characters.
std::string sha256_hex(ByteView data);
Bytes<64> sha512(ByteView data);
Bytes<32> hmac_sha256(ByteView key, ByteView data);

// SHA-256 over data that arrives in pieces: update() any number of times, then finish() once.
// Move-only.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(ByteView data);
  // The digest of everything given so far; the hasher is then used up.
  Bytes<32> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

struct HmacMismatch {};

// An HMAC-SHA-256 being fed; any key length (a key longer than the block is hashed first).
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  void update(ByteView data);
  // Finishes the HMAC; the state must not be fed afterwards.
  Bytes<32> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

HmacSha256 hmac_sha256_new(ByteView key);
// Finishes `state` and compares its tag with `expected` by `constant_time_eq`.
std::expected<void, HmacMismatch> hmac_sha256_verify(HmacSha256 state, ByteView expected);

// HKDF-SHA256 (RFC 5869) filling `out` (at most 255 * 32 bytes).
std::expected<void, CryptoFailure> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                               MutableBytes out);

}  // namespace tessary::crypto
