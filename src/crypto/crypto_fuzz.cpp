// libFuzzer target: the post-quantum decoders on any bytes. The first byte picks the reader; the
// rest is either the whole input (any length) or, when shorter than the value it stands for, an
// XOR mask over an honest one, so the fuzzer works near valid keys, ciphertexts and signatures.
//   0  ML-KEM-768 encapsulation key: the check accepts exactly 1,184 bytes whose twelve-bit
//      coefficients are all below q (counted here by a plain decoder), encapsulation succeeds
//      exactly then, and the honest key's encapsulation opens to the same secret.
//   1  ML-KEM-768 ciphertext: the honest one opens to its secret, every other one to the
//      implicit rejection J(z ‖ c), computed here from the key's z.
//   2  ML-KEM-768 decapsulation key: any 2,400 bytes decapsulate, the same way twice.
//   3  ML-DSA-65 public key, message and signature: only the one signature made by an
//      independent signer verifies; a signature whose hint encoding is not strict, or of
//      another length, never does.
//   4  X-Wing public key and ciphertext: a key of another length or with a bad ML-KEM part is
//      refused, a ciphertext of another length too; the honest ciphertext opens to its secret.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/mldsa65_fuzz_signature.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"
#include "crypto/xwing.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary::crypto;
using Buffer = std::vector<std::uint8_t>;
using tessary::SecretBytes;

std::string_view text_of(ByteView bytes) { return as_text(bytes); }

[[noreturn]] void fail(const char* what, ByteView input) {
  tessary::test::fuzz_fail(what, text_of(input));
}

ByteView view(const SecretBytes& s) { return {s.data(), s.size()}; }
bool same(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// The honest value with `mask` XORed over its first bytes, or `mask` itself when it is at
// least as long (any length, so that sizes are tried too).
Buffer masked(ByteView honest, ByteView mask) {
  if (mask.size() >= honest.size()) return {mask.begin(), mask.end()};
  Buffer out(honest.begin(), honest.end());
  for (std::size_t i = 0; i < mask.size(); ++i) out[i] ^= mask[i];
  return out;
}

struct Keys {
  MlKem768KeyPair mlkem;
  MlKemEncapsulation honest;  // to mlkem.encaps_key with kM
  XWingKeyPair xwing;
  XWingEncapsulation xwing_honest;
  Buffer mldsa_public_key, mldsa_signature;
};

constexpr std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> out{};
  for (auto& b : out) b = v;
  return out;
}
constexpr auto kD = filled(1), kZ = filled(2), kM = filled(3), kSeed = filled(4);
constexpr std::array<std::uint8_t, 64> kEseed = [] {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}();

const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    out.mlkem = mlkem768_keygen_internal(kD, kZ);
    out.honest = mlkem768_encaps_internal(
        std::span(out.mlkem.encaps_key).first<kMlKem768EncapsKeySize>(), kM);
    out.xwing = xwing_keygen(kSeed);
    out.xwing_honest = xwing_encaps(out.xwing.public_key, kEseed).value();
    out.mldsa_public_key = hex_decode(fuzz::kPublicKeyHex).value();
    out.mldsa_signature = hex_decode(fuzz::kSignatureHex).value();
    return out;
  }();
  return k;
}

// ByteDecode_12 of FIPS 203 read the plain way: every coefficient of the 1,152-byte polynomial
// part below q = 3329.
bool encaps_key_coefficients_below_q(ByteView ek) {
  if (ek.size() != kMlKem768EncapsKeySize) return false;
  for (std::size_t i = 0; i + 3 <= 1152; i += 3) {
    const unsigned a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    const unsigned b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (a >= 3329 || b >= 3329) return false;
  }
  return true;
}

void check_encaps_key(ByteView mask) {
  const Keys& k = keys();
  const Buffer ek = masked(k.mlkem.encaps_key, mask);
  const bool valid = mlkem768_encaps_key_is_valid(ek);
  if (valid != encaps_key_coefficients_below_q(ek)) fail("encapsulation-key check", ek);
  auto sealed = mlkem768_encaps(ek, kM);
  if (sealed.has_value() != valid) fail("encapsulation against the check", ek);
  if (!valid) {
    // X-Wing refuses the key for its ML-KEM part.
    Buffer xwing_key = ek;
    xwing_key.insert(xwing_key.end(), k.xwing.x25519_public.begin(), k.xwing.x25519_public.end());
    if (xwing_encaps(xwing_key, kEseed)) fail("X-Wing took a bad ML-KEM key", ek);
    return;
  }
  if (sealed->ciphertext.size() != kMlKem768CiphertextSize ||
      sealed->shared_secret.size() != kMlKemSharedSecretSize) {
    fail("encapsulation sizes", ek);
  }
  const auto again = mlkem768_encaps(ek, kM);
  if (!same(again->ciphertext, sealed->ciphertext) ||
      !same(view(again->shared_secret), view(sealed->shared_secret))) {
    fail("encapsulation is not deterministic", ek);
  }
  if (same(ek, k.mlkem.encaps_key)) {
    const SecretBytes opened =
        mlkem768_decaps(std::span(k.mlkem.decaps_key.data(), kMlKem768DecapsKeySize)
                            .first<kMlKem768DecapsKeySize>(),
                        std::span(sealed->ciphertext).first<kMlKem768CiphertextSize>());
    if (!same(view(opened), view(sealed->shared_secret))) fail("honest key does not open", ek);
  }
}

void check_ciphertext(ByteView mask) {
  const Keys& k = keys();
  const Buffer c = masked(k.honest.ciphertext, mask);
  if (c.size() != kMlKem768CiphertextSize) return;  // decapsulation takes exactly 1,088 bytes
  const auto dk =
      std::span(k.mlkem.decaps_key.data(), kMlKem768DecapsKeySize).first<kMlKem768DecapsKeySize>();
  const SecretBytes opened = mlkem768_decaps(dk, std::span(c).first<kMlKem768CiphertextSize>());
  if (same(c, k.honest.ciphertext)) {
    if (!same(view(opened), view(k.honest.shared_secret))) fail("honest ciphertext", c);
    return;
  }
  // J(z ‖ c) with z the last 32 bytes of the decapsulation key.
  Buffer j_input(dk.end() - 32, dk.end());
  j_input.insert(j_input.end(), c.begin(), c.end());
  std::array<std::uint8_t, 32> rejection;
  shake256(j_input, rejection);
  if (!same(view(opened), rejection)) fail("no implicit rejection", c);
}

void check_decaps_key(ByteView mask) {
  const Keys& k = keys();
  const Buffer dk = masked(ByteView(k.mlkem.decaps_key.data(), k.mlkem.decaps_key.size()), mask);
  if (dk.size() != kMlKem768DecapsKeySize) return;  // decapsulation takes exactly 2,400 bytes
  const auto key = std::span(dk).first<kMlKem768DecapsKeySize>();
  const auto c = std::span(k.honest.ciphertext).first<kMlKem768CiphertextSize>();
  const SecretBytes once = mlkem768_decaps(key, c), twice = mlkem768_decaps(key, c);
  if (once.size() != 32 || !same(view(once), view(twice))) fail("decapsulation key", dk);
  if (same(dk, view(k.mlkem.decaps_key)) && !same(view(once), view(k.honest.shared_secret))) {
    fail("honest decapsulation key", dk);
  }
}

// HintBitUnpack's strictness, read from FIPS 204 directly: the six counts never decrease and
// stay at most ω = 55, the indices of each polynomial strictly increase, unused ones are zero.
bool hints_are_strict(ByteView signature) {
  const std::uint8_t* y = signature.data() + 48 + 5 * 640;
  unsigned index = 0;
  for (int i = 0; i < 6; ++i) {
    const unsigned count = y[55 + i];
    if (count < index || count > 55) return false;
    for (unsigned j = index + 1; j < count; ++j) {
      if (y[j - 1] >= y[j]) return false;
    }
    index = count;
  }
  for (unsigned j = index; j < 55; ++j) {
    if (y[j] != 0) return false;
  }
  return true;
}

void check_mldsa(ByteView mask) {
  const Keys& k = keys();
  // The key, the signature and the message, one after the other.
  Buffer honest = k.mldsa_public_key;
  honest.insert(honest.end(), k.mldsa_signature.begin(), k.mldsa_signature.end());
  const std::string_view message = fuzz::kMessage;
  honest.insert(honest.end(), message.begin(), message.end());
  const Buffer all = masked(honest, mask);
  if (all.size() < kMlDsa65PublicKeySize) {
    if (mldsa65_verify(all, as_bytes(message), k.mldsa_signature)) fail("short key verified", all);
    return;
  }
  const ByteView public_key = ByteView(all).first(kMlDsa65PublicKeySize);
  const ByteView rest = ByteView(all).subspan(kMlDsa65PublicKeySize);
  const ByteView signature = rest.first(std::min(rest.size(), kMlDsa65SignatureSize));
  const ByteView signed_message = rest.subspan(signature.size());
  const bool verified = mldsa65_verify(public_key, signed_message, signature);
  if (verified != same(all, honest)) fail("ML-DSA-65 verification", all);
  if (signature.size() == kMlDsa65SignatureSize && !hints_are_strict(signature) && verified) {
    fail("a hint encoding that is not strict verified", all);
  }
  // The honest signature one byte shorter or longer never verifies.
  if (verified) {
    Buffer longer(signature.begin(), signature.end());
    longer.push_back(0);
    if (mldsa65_verify(public_key, signed_message, signature.first(signature.size() - 1)) ||
        mldsa65_verify(public_key, signed_message, longer)) {
      fail("a signature of another length verified", all);
    }
  }
}

void check_xwing(std::uint8_t which, ByteView mask) {
  const Keys& k = keys();
  if (which & 1) {
    const Buffer pk = masked(k.xwing.public_key, mask);
    const auto sealed = xwing_encaps(pk, kEseed);
    const bool mlkem_ok =
        pk.size() == kXWingPublicKeySize &&
        encaps_key_coefficients_below_q(ByteView(pk).first(kMlKem768EncapsKeySize));
    if (!mlkem_ok && sealed) fail("X-Wing took a bad public key", pk);
    if (mlkem_ok && !sealed) {
      // The only other refusal: an X25519 key that gives the all-zero secret.
      const ByteView ek_x = ByteView(kEseed).subspan(32);
      if (x25519(ek_x, ByteView(pk).subspan(kMlKem768EncapsKeySize))) {
        fail("X-Wing refused a good public key", pk);
      }
    }
    if (sealed && sealed->ciphertext.size() != kXWingCiphertextSize) fail("X-Wing sizes", pk);
    if (sealed && same(pk, k.xwing.public_key)) {
      const auto opened = xwing_decaps(k.xwing, sealed->ciphertext);
      if (!opened || !same(view(*opened), view(sealed->shared_secret))) {
        fail("X-Wing honest key does not open", pk);
      }
    }
    return;
  }
  const Buffer ct = masked(k.xwing_honest.ciphertext, mask);
  const auto opened = xwing_decaps(k.xwing, ct);
  if (ct.size() != kXWingCiphertextSize) {
    if (opened) fail("X-Wing took a ciphertext of another length", ct);
    return;
  }
  if (!opened) {
    if (x25519(view(k.xwing.x25519_private), ByteView(ct).subspan(kMlKem768CiphertextSize))) {
      fail("X-Wing refused a ciphertext", ct);
    }
    return;
  }
  const auto again = xwing_decaps(k.xwing, ct);
  if (!again || !same(view(*again), view(*opened))) fail("X-Wing is not deterministic", ct);
  if (same(ct, k.xwing_honest.ciphertext) &&
      !same(view(*opened), view(k.xwing_honest.shared_secret))) {
    fail("X-Wing honest ciphertext", ct);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  return tessary::test::fuzz_run([&] {
    switch (data[0] % 6) {
      case 0:
        check_encaps_key(rest);
        break;
      case 1:
        check_ciphertext(rest);
        break;
      case 2:
        check_decaps_key(rest);
        break;
      case 3:
        check_mldsa(rest);
        break;
      default:
        check_xwing(data[0] % 6 - 4, rest);
        break;
    }
  });
}
