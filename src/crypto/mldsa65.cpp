#include "crypto/mldsa65.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/keccak.hpp"
#include "crypto/vector_clones.hpp"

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

// The arithmetic keeps coefficients in [0, q) and works on 32-bit lanes in loops without
// branches, so that the compiler vectorises it.

// x in [0, 2q) -> x mod q: subtract q, add it back under the sign mask.
inline std::uint32_t reduce_once(std::uint32_t x) {
  const std::int32_t t = static_cast<std::int32_t>(x - kQ);
  return static_cast<std::uint32_t>(t + ((t >> 31) & static_cast<std::int32_t>(kQ)));
}
inline std::uint32_t add(std::uint32_t a, std::uint32_t b) { return reduce_once(a + b); }
inline std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return reduce_once(a + kQ - b); }

// a · w mod q for a below 2^32 and a constant w in [0, q) with its companion
// w' = floor(w · 2^32 / q) (Shoup's method): floor(a · w' / 2^32) is floor(a · w / q) or one
// less, so a · w minus that many q lies in [0, 2q), computed modulo 2^32.
struct Twiddle {
  std::uint32_t w;
  std::uint32_t companion;
};
constexpr Twiddle twiddle(std::uint32_t w) {
  return {w, static_cast<std::uint32_t>((static_cast<std::uint64_t>(w) << 32) / kQ)};
}
inline std::uint32_t mul_twiddle(std::uint32_t a, Twiddle t) {
  const auto estimate =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * t.companion) >> 32);
  return reduce_once(a * t.w - estimate * kQ);
}

// Montgomery reduction: x · 2^-32 mod q in [0, 2q), for x below q · 2^32.
constexpr std::uint32_t kMinusQInverse = [] {
  std::uint32_t inverse = 1;  // Newton's iteration for q^-1 mod 2^32
  for (int i = 0; i < 5; ++i) inverse *= 2 - kQ * inverse;
  return 0u - inverse;
}();
inline std::uint32_t montgomery_reduce(std::uint64_t x) {
  const std::uint32_t m = static_cast<std::uint32_t>(x) * kMinusQInverse;
  return static_cast<std::uint32_t>((x + static_cast<std::uint64_t>(m) * kQ) >> 32);
}
// Multiplying by it turns a into a · 2^32 mod q, the form in which the expanded key's
// polynomials are kept, so that one Montgomery reduction of a sum of products gives it mod q.
constexpr Twiddle kToMontgomery =
    twiddle(static_cast<std::uint32_t>((std::uint64_t{1} << 32) % kQ));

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

constexpr auto kZetaTwiddles = [] {
  std::array<Twiddle, 256> t{};
  for (std::size_t m = 0; m < 256; ++m) t[m] = twiddle(kZetas[m]);
  return t;
}();
constexpr auto kMinusZetaTwiddles = [] {
  std::array<Twiddle, 256> t{};
  for (std::size_t m = 0; m < 256; ++m) t[m] = twiddle(kQ - kZetas[m]);
  return t;
}();
constexpr Twiddle kInverse256 = twiddle(8347681);  // 256^-1 mod q

// One layer of butterflies `Len` apart, the length a constant so that each layer's loop is
// unrolled and vectorised on its own. Layer Len uses ζ indices 128/Len to 256/Len − 1.
template <int Len>
[[gnu::always_inline]] inline void ntt_layer(Poly& w) {
  int m = 128 / Len;
  for (int start = 0; start < kN; start += 2 * Len) {
    const Twiddle z = kZetaTwiddles[m++];
    std::uint32_t* lo = w.data() + start;
    std::uint32_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) {
      const std::uint32_t t = mul_twiddle(hi[j], z);
      hi[j] = sub(lo[j], t);
      lo[j] = add(lo[j], t);
    }
  }
}

template <int Len>
[[gnu::always_inline]] inline void ntt_inverse_layer(Poly& w) {
  int m = 256 / Len;
  for (int start = 0; start < kN; start += 2 * Len) {
    const Twiddle z = kMinusZetaTwiddles[--m];
    std::uint32_t* lo = w.data() + start;
    std::uint32_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) {
      const std::uint32_t t = lo[j];
      lo[j] = add(t, hi[j]);
      hi[j] = mul_twiddle(sub(t, hi[j]), z);
    }
  }
}

TESSARY_VECTOR_CLONES void ntt(Poly& w) {
  ntt_layer<128>(w);
  ntt_layer<64>(w);
  ntt_layer<32>(w);
  ntt_layer<16>(w);
  ntt_layer<8>(w);
  ntt_layer<4>(w);
  ntt_layer<2>(w);
  ntt_layer<1>(w);
}

TESSARY_VECTOR_CLONES void ntt_inverse(Poly& w) {
  ntt_inverse_layer<1>(w);
  ntt_inverse_layer<2>(w);
  ntt_inverse_layer<4>(w);
  ntt_inverse_layer<8>(w);
  ntt_inverse_layer<16>(w);
  ntt_inverse_layer<32>(w);
  ntt_inverse_layer<64>(w);
  ntt_inverse_layer<128>(w);
  for (auto& c : w) c = mul_twiddle(c, kInverse256);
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

// Appends to `a`, from its first `n` coefficients on, the 23-bit values below q read from `bytes`
// (a whole number of triples). Returns the new count.
int take_uniform(Poly& a, int n, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t at = 0; at + 3 <= size && n < kN; at += 3) {
    const std::uint8_t* b = bytes + at;
    const std::uint32_t z = b[0] | (b[1] << 8) | ((b[2] & 0x7f) << 16);
    if (z < kQ) a[n++] = z;
  }
  return n;
}

using Matrix = std::array<std::array<Poly, kL>, kK>;
// Blocks squeezed before the first look: 840 bytes give 256 coefficients nearly always.
constexpr std::size_t kFirstBlocks = 5;

// Â[r][s] = RejNTTPoly(ρ ‖ s ‖ r), four SHAKE128 streams at a time.
void expand_matrix(const std::uint8_t* rho, Matrix& a) {
  constexpr int kEntries = kK * kL;
  for (int first = 0; first < kEntries; first += 4) {
    const int count = std::min(4, kEntries - first);
    std::uint8_t seeds[4][34];
    Poly* polys[4];
    for (int k = 0; k < 4; ++k) {
      const int entry = first + std::min(k, count - 1);  // spare streams repeat the last seed
      const int r = entry / kL;
      const int s = entry % kL;
      std::memcpy(seeds[k], rho, 32);
      seeds[k][32] = static_cast<std::uint8_t>(s);
      seeds[k][33] = static_cast<std::uint8_t>(r);
      polys[k] = &a[r][s];
    }
    Shake128X4 xof;
    xof.absorb_once(
        {ByteView(seeds[0]), ByteView(seeds[1]), ByteView(seeds[2]), ByteView(seeds[3])});
    alignas(32) std::uint8_t buf[4][kFirstBlocks * Shake128::kRate];
    const std::array<std::uint8_t*, 4> out = {buf[0], buf[1], buf[2], buf[3]};
    xof.squeeze_blocks(out, kFirstBlocks);
    int filled[4] = {};
    bool done = true;
    for (int k = 0; k < count; ++k) {
      filled[k] = take_uniform(*polys[k], 0, buf[k], sizeof buf[k]);
      done = done && filled[k] == kN;
    }
    while (!done) {
      xof.squeeze_blocks(out, 1);
      done = true;
      for (int k = 0; k < count; ++k) {
        filled[k] = take_uniform(*polys[k], filled[k], buf[k], Shake128::kRate);
        done = done && filled[k] == kN;
      }
    }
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
  Matrix a;                 // Â, in Montgomery form
  std::array<Poly, kK> t1;  // NTT(t1 · 2^13), in Montgomery form
  std::array<std::uint8_t, 64> tr;
};

MlDsa65Verifier::MlDsa65Verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize> public_key)
    : key_(std::make_unique<Expanded>()) {
  expand_matrix(public_key.data(), key_->a);
  for (auto& row : key_->a) {
    for (auto& poly : row) {
      for (auto& c : poly) c = mul_twiddle(c, kToMontgomery);
    }
  }
  for (int r = 0; r < kK; ++r) {
    Poly& t = key_->t1[r];
    unpack(public_key.data() + 32 + r * kT1PolyBytes, 10, t.data(), kN);
    for (auto& c : t) c <<= 13;  // at most 1023 · 2^13 = q − 1
    ntt(t);
    for (auto& c : t) c = mul_twiddle(c, kToMontgomery);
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
    // Five products below q² each sum below q · 2^32, so one reduction does.
    std::array<std::uint64_t, kN> sum{};
    for (int j = 0; j < kL; ++j) {
      for (int k = 0; k < kN; ++k) sum[k] += static_cast<std::uint64_t>(key_->a[i][j][k]) * z[j][k];
    }
    Poly w;
    for (int k = 0; k < kN; ++k) w[k] = reduce_once(montgomery_reduce(sum[k]));
    for (int k = 0; k < kN; ++k) {
      const std::uint32_t ct1 =
          montgomery_reduce(static_cast<std::uint64_t>(c[k]) * key_->t1[i][k]);
      w[k] = sub(w[k], reduce_once(ct1));
    }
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
