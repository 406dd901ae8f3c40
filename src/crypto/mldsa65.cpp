#include "crypto/mldsa65.hpp"

#include <cstring>

#include "crypto/keccak.hpp"

namespace tessary::crypto {
namespace {

// Verification handles public data only, so plain arithmetic and branches are fine here.
constexpr std::uint32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kTau = 49;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = 196;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeSize = 48;
constexpr std::size_t kZPolyBytes = 640;
constexpr std::size_t kT1PolyBytes = 320;
constexpr std::size_t kW1PolyBytes = 128;

using Poly = std::array<std::uint32_t, kN>;

inline std::uint32_t mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) * b % kQ);
}
inline std::uint32_t add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  return r >= kQ ? r - kQ : r;
}
inline std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return a >= b ? a - b : a + kQ - b; }

constexpr std::uint32_t pow_mod(std::uint64_t base, std::uint32_t exp) {
  std::uint64_t result = 1;
  for (std::uint32_t i = 0; i < exp; ++i) result = result * base % kQ;
  return static_cast<std::uint32_t>(result);
}
constexpr std::uint32_t bitrev8(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}
// ζ^BitRev8(m) for ζ = 1753.
constexpr auto kZetas = [] {
  std::array<std::uint32_t, 256> z{};
  for (std::uint32_t m = 0; m < 256; ++m) z[m] = pow_mod(1753, bitrev8(m));
  return z;
}();

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const std::uint32_t t = mul(z, w[j + len]);
        w[j + len] = sub(w[j], t);
        w[j] = add(w[j], t);
      }
    }
  }
}

void ntt_inverse(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const std::uint32_t t = w[j];
        w[j] = add(t, w[j + len]);
        w[j + len] = mul(z, sub(t, w[j + len]));
      }
    }
  }
  for (auto& c : w) c = mul(c, 8347681);  // 256^-1 mod q
}

// Values of `bits` bits, little-endian bit order.
void unpack(const std::uint8_t* in, int bits, std::uint32_t* out, int count) {
  std::uint64_t acc = 0;
  int have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < count; ++i) {
    while (have < bits) {
      acc |= static_cast<std::uint64_t>(*in++) << have;
      have += 8;
    }
    out[i] = static_cast<std::uint32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// RejNTTPoly(ρ ‖ s ‖ r).
void rej_ntt_poly(const std::uint8_t* rho, std::uint8_t s, std::uint8_t r, Poly& a) {
  Shake128Triples xof(rho, s, r, 5);
  int n = 0;
  while (n < kN) {
    const std::uint8_t* b = xof.next();
    const std::uint32_t z = b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16);
    if (z < kQ) a[n++] = z;
  }
}

// SampleInBall over the whole challenge c̃.
void sample_in_ball(ByteView c_tilde, Poly& c) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::uint8_t sign_bytes[8];
  xof.squeeze(sign_bytes);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(sign_bytes[i]) << (8 * i);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j = 0;
    do {
      xof.squeeze(std::span(&j, 1));
    } while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
}

// UseHint for γ2 = (q − 1)/32 (16 high parts).
std::uint32_t use_hint(bool hint, std::uint32_t r) {
  std::int32_t r0 = static_cast<std::int32_t>(r % (2 * kGamma2));
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  std::int32_t r1;
  if (static_cast<std::int32_t>(r) - r0 == static_cast<std::int32_t>(kQ - 1)) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (static_cast<std::int32_t>(r) - r0) / (2 * kGamma2);
  }
  if (!hint) return static_cast<std::uint32_t>(r1);
  return static_cast<std::uint32_t>(r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15);
}

// HintBitUnpack, refusing every non-canonical encoding.
bool unpack_hints(const std::uint8_t* y, std::array<std::array<bool, kN>, kK>& h) {
  for (auto& p : h) p.fill(false);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int count = y[kOmega + i];
    if (count < index || count > kOmega) return false;
    const int first = index;
    while (index < count) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace

struct MlDsa65Verifier::Expanded {
  std::array<std::array<Poly, kL>, kK> a;  // Â
  std::array<Poly, kK> t1;                 // NTT(t1 · 2^13)
  std::array<std::uint8_t, 64> tr;
};

MlDsa65Verifier::MlDsa65Verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize> public_key)
    : key_(std::make_unique<Expanded>()) {
  const std::uint8_t* rho = public_key.data();
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      rej_ntt_poly(rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r), key_->a[r][s]);
    }
    Poly& t = key_->t1[r];
    unpack(public_key.data() + 32 + r * kT1PolyBytes, 10, t.data(), kN);
    for (auto& c : t) c <<= 13;  // at most 1023 · 2^13 = q − 1
    ntt(t);
  }
  shake256(public_key, key_->tr);
}

MlDsa65Verifier::MlDsa65Verifier(MlDsa65Verifier&&) noexcept = default;
MlDsa65Verifier& MlDsa65Verifier::operator=(MlDsa65Verifier&&) noexcept = default;
MlDsa65Verifier::~MlDsa65Verifier() = default;

bool MlDsa65Verifier::verify(ByteView message, ByteView signature) const {
  if (signature.size() != kMlDsa65SignatureSize) return false;
  const ByteView c_tilde = signature.first(kCTildeSize);

  std::array<std::array<bool, kN>, kK> h;
  if (!unpack_hints(signature.data() + kCTildeSize + kL * kZPolyBytes, h)) return false;

  std::array<Poly, kL> z;
  for (int i = 0; i < kL; ++i) {
    unpack(signature.data() + kCTildeSize + i * kZPolyBytes, 20, z[i].data(), kN);
    for (auto& c : z[i]) {
      const std::int32_t centered = kGamma1 - static_cast<std::int32_t>(c);
      const std::int32_t magnitude = centered < 0 ? -centered : centered;
      if (magnitude >= kGamma1 - kBeta) return false;
      c = centered < 0 ? static_cast<std::uint32_t>(centered + static_cast<std::int32_t>(kQ))
                       : static_cast<std::uint32_t>(centered);
    }
    ntt(z[i]);
  }

  std::uint8_t mu[64];
  {
    Shake256 hash;
    hash.absorb(key_->tr);
    static constexpr std::uint8_t kEmptyContext[2] = {0, 0};
    hash.absorb(kEmptyContext);
    hash.absorb(message);
    hash.squeeze(mu);
  }

  Poly c;
  sample_in_ball(c_tilde, c);
  ntt(c);

  std::uint8_t w1_encoded[kK * kW1PolyBytes];
  for (int i = 0; i < kK; ++i) {
    Poly w{};
    for (int j = 0; j < kL; ++j) {
      for (int k = 0; k < kN; ++k) w[k] = add(w[k], mul(key_->a[i][j][k], z[j][k]));
    }
    for (int k = 0; k < kN; ++k) w[k] = sub(w[k], mul(c[k], key_->t1[i][k]));
    ntt_inverse(w);
    std::uint8_t* out = w1_encoded + i * kW1PolyBytes;
    for (int k = 0; k < kN; k += 2) {
      out[k / 2] = static_cast<std::uint8_t>(use_hint(h[i][k], w[k]) |
                                             (use_hint(h[i][k + 1], w[k + 1]) << 4));
    }
  }

  std::uint8_t c_tilde_again[kCTildeSize];
  Shake256 hash;
  hash.absorb(mu);
  hash.absorb(w1_encoded);
  hash.squeeze(c_tilde_again);
  return std::memcmp(c_tilde_again, c_tilde.data(), kCTildeSize) == 0;
}

bool mldsa65_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kMlDsa65PublicKeySize) return false;
  return MlDsa65Verifier(public_key.first<kMlDsa65PublicKeySize>()).verify(message, signature);
}

}  // namespace tessary::crypto
