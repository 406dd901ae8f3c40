#pragma once

#include <expected>
#include <memory>

#include "crypto/bytes.hpp"

struct evp_md_ctx_st;

// SHA-2, HMAC and HKDF through OpenSSL's EVP.
namespace tessary::crypto {

Bytes<32> sha256(ByteView data);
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

// HKDF-SHA256 (RFC 5869) filling `out` (at most 255 * 32 bytes).
std::expected<void, CryptoFailure> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                               MutableBytes out);

}  // namespace tessary::crypto
