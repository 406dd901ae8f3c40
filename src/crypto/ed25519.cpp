/*
 * Derives Ed25519 public keys with OpenSSL, tests whether 32 bytes decode to a curve point with
 * BIGNUM arithmetic, and verifies signatures with libsodium. The three functions share no key
 * state. A wrong length is answered with false by the two checks, but ends in a panic when
 * deriving a key.
 */
#include "crypto/ed25519.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "base/panic.hpp"

namespace tessary::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The static local runs sodium_init once, even with concurrent callers. It returns 1 when the
// library was already initialised, hence the test for >= 0.
void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium failed to initialise");
}

}  // namespace

Bytes<32> ed25519_public_from_seed(ByteView seed) {
  Bytes<32> out{};
  std::size_t length = out.size();
  // A seed of any other length leaves key null and so ends in the same panic as an OpenSSL
  // failure.
  EVP_PKEY* key = seed.size() == 32 ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                                   seed.data(), seed.size())
                                    : nullptr;
  const bool ok =
      key != nullptr && EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == 32;
  EVP_PKEY_free(key);
  if (!ok) panic("Ed25519 public key derivation failed");
  return out;
}

bool ed25519_point_decodes(ByteView public_key) {
  if (public_key.size() != 32) return false;
  // Public data: plain big-number arithmetic is fine here.
  std::uint8_t be[32];
  // The encoding is little-endian and BN_bin2bn reads big-endian. Reversed, the last byte comes
  // first, so the sign of x is the top bit of be[0].
  for (int i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  // The sign bit must be gone before y is read, or it would add 2^255 and fail the range check.
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(be, 32, nullptr)), d(BN_new()), u(BN_new()), v(BN_new()),
      x2(BN_new()), one(BN_new()), tmp(BN_new());
  if (!ctx || !p || !y || !d || !u || !v || !x2 || !one || !tmp) panic("out of memory");
  // p = 2^255 - 19; d = -121665/121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  BN_set_word(tmp.get(), 121666);
  BIGNUM* inv = BN_mod_inverse(nullptr, tmp.get(), p.get(), ctx.get());
  if (inv == nullptr) panic("Ed25519 constant");
  Bn inv_owner(inv);
  BN_set_word(d.get(), 121665);
  // d holds 121665 here, so p − d is −121665 mod p.
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), inv, p.get(), ctx.get());
  BN_mod_sqr(tmp.get(), y.get(), p.get(), ctx.get());             // y²
  BN_mod_sub(u.get(), tmp.get(), one.get(), p.get(), ctx.get());  // y² − 1
  BN_mod_mul(v.get(), d.get(), tmp.get(), p.get(), ctx.get());    // d·y²
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());    // d·y² + 1 (never 0)
  BIGNUM* vinv = BN_mod_inverse(nullptr, v.get(), p.get(), ctx.get());
  if (vinv == nullptr) return false;
  Bn vinv_owner(vinv);
  BN_mod_mul(x2.get(), u.get(), vinv, p.get(), ctx.get());
  // x = 0 is its own negative, so only a clear sign is valid. For y = 1, u is 0 and the result
  // depends on the sign bit alone.
  if (BN_is_zero(x2.get())) return !sign;
  BIGNUM* root = BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get());
  if (root == nullptr) {
    ERR_clear_error();  // "not a square" is an answer here, not an error to keep
    return false;
  }
  Bn root_owner(root);
  // The sign needs no check for a nonzero x: the roots x and p − x have opposite parity because p
  // is odd, so either sign selects one.
  BN_mod_sqr(tmp.get(), root, p.get(), ctx.get());
  return BN_cmp(tmp.get(), x2.get()) == 0;
}

bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  // libsodium takes the key and signature as bare pointers, so their lengths have to be checked
  // before the call.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace tessary::crypto
