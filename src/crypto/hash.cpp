/*
 * Wraps OpenSSL for SHA-2 digests, HMAC-SHA-256 and HKDF, with one-shot functions and with objects
 * that are fed in pieces. Failures inside the digest and HMAC code panic, whereas HKDF hands a
 * CryptoFailure back to its caller and a wrong tag comes back as HmacMismatch. The incremental
 * objects own their OpenSSL contexts through unique_ptr, so they follow one sequence: construct,
 * update, then finish once.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/panic.hpp"

namespace tessary::crypto {
namespace {

// N has to be the output size of md: EVP_Digest writes the whole digest into out before length can
// be compared.
template <std::size_t N>
Bytes<N> digest(const EVP_MD* md, ByteView data) {
  Bytes<N> out{};
  unsigned int length = 0;
  // One-shot digests of in-memory data fail only when the library cannot allocate.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
    panic("digest failed");
  }
  return out;
}

}  // namespace

Bytes<32> sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }
Bytes<64> sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

// Defined here because the header only forward-declares the context type.
void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept { EVP_MD_CTX_free(context); }

// Hashing in memory fails only when the library cannot allocate.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    panic("SHA-256 set-up failed");
  }
}

// Moving leaves the source with a null context, so it may then only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) panic("SHA-256 failed");
}

Bytes<32> Sha256::finish() {
  Bytes<32> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1 || length != 32) {
    panic("SHA-256 failed");
  }
  return out;
}

Bytes<32> hmac_sha256(ByteView key, ByteView data) {
  Bytes<32> out{};
  unsigned int length = 0;
  // An empty view can carry a null pointer, and this byte lends it a valid address. The length
  // passed is still 0, so its value does not enter the tag.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.data(), data.size(), out.data(), &length) == nullptr ||
      length != 32) {
    panic("HMAC-SHA256 failed");
  }
  return out;
}

// Either pointer may still be null on destruction if set-up stopped early; both free functions
// accept that.
struct HmacSha256::Context {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Context() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha256::HmacSha256(ByteView key) : context_(std::make_unique<Context>()) {
  static const std::uint8_t kEmpty = 0;
  // The parameter refers to this array instead of copying it, so it must outlive EVP_MAC_init. Its
  // size is given as 0, which makes OpenSSL measure the string.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  context_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch leaves ctx null too, so the one test below covers both failures.
  if (context_->mac != nullptr) context_->ctx = EVP_MAC_CTX_new(context_->mac);
  if (context_->ctx == nullptr ||
      EVP_MAC_init(context_->ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    panic("HMAC-SHA256 failed");
  }
}

// Defaulted here, where Context is complete; unique_ptr needs the full type to delete it.
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_MAC_update(context_->ctx, data.data(), data.size()) != 1) panic("HMAC-SHA256 failed");
}

Bytes<32> HmacSha256::finish() {
  Bytes<32> out{};
  std::size_t length = 0;
  if (EVP_MAC_final(context_->ctx, out.data(), &length, out.size()) != 1 || length != 32) {
    panic("HMAC-SHA256 failed");
  }
  return out;
}

HmacSha256 hmac_sha256_new(ByteView key) { return HmacSha256(key); }

// The state is taken by value and the class is move-only, so a caller has to give up its HMAC to
// verify it.
std::expected<void, HmacMismatch> hmac_sha256_verify(HmacSha256 state, ByteView expected) {
  const Bytes<32> tag = state.finish();
  if (!constant_time_eq(tag, expected)) return std::unexpected(HmacMismatch{});
  return {};
}

std::expected<void, CryptoFailure> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                               MutableBytes out) {
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, which caps the output
  // at 255 · 32 = 8160 bytes.
  if (out.size() > 255 * 32) return std::unexpected(CryptoFailure{"HKDF output too long"});
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return std::unexpected(CryptoFailure{"HKDF unavailable"});
  static const std::uint8_t kEmpty = 0;
  auto ptr = [](ByteView v) { return v.empty() ? &kEmpty : v.data(); };
  std::size_t length = out.size();
  // The order matters: derive_init comes before the setters, and derive after them. The chain
  // stops at the first failure yet still reaches the free below. length goes in as the capacity
  // and comes back as the count written.
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, ptr(salt), static_cast<int>(salt.size())) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ptr(ikm), static_cast<int>(ikm.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, ptr(info), static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &length) == 1 && length == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(CryptoFailure{"HKDF failed"});
  return {};
}

}  // namespace tessary::crypto
