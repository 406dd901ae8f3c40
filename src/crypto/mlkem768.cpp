#include "crypto/mlkem768.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/panic.hpp"
#include "base/zeroize.hpp"
#include "crypto/keccak.hpp"
#include "crypto/vector_clones.hpp"

// The 16-lane vector helpers below are constants or only ever inlined, so the calling convention
// for 32-byte vectors that GCC warns about never comes into play. GCC reports it at the end of the
// file, hence for the whole file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessary::crypto {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1,152

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// Keeps the optimiser from turning mask arithmetic back into branches where a single value
// decides (the final choice of the shared secret).
inline std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// The coefficient arithmetic works on 16-bit lanes in loops without branches, so that the
// compiler vectorises it; the constant-time check under memcheck confirms that no branch
// depends on a secret.

// x in [0, 2q) -> x mod q: subtract q, add it back under the sign mask.
inline std::uint16_t reduce_once(std::uint32_t x) {
  const std::int16_t t = static_cast<std::int16_t>(x - kQ);
  return static_cast<std::uint16_t>(t + ((t >> 15) & static_cast<std::int16_t>(kQ)));
}
inline std::uint16_t add(std::uint16_t a, std::uint16_t b) { return reduce_once(a + b); }
inline std::uint16_t sub(std::uint16_t a, std::uint16_t b) { return reduce_once(a + kQ - b); }

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  for (std::uint32_t i = 0; i < exp; ++i) result = result * base % kQ;
  return result;
}
constexpr std::uint32_t bitrev7(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}
// ζ^BitRev7(i) and ζ^(2·BitRev7(i)+1) for ζ = 17.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i)
    z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) {
    g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  }
  return g;
}();

// a · w mod q for w in [0, q) and any 16-bit a, with w's companion w' = floor(w · 2^16 / q)
// (Shoup's method): floor(a · w' / 2^16) is floor(a · w / q) or one less, so a · w minus that
// many q lies in [0, 2q), computed modulo 2^16.
struct Twiddle {
  std::uint16_t w;
  std::uint16_t companion;
};
constexpr Twiddle twiddle(std::uint32_t w) {
  return {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>((w << 16) / kQ)};
}
// The product in [0, 2q).
inline std::uint16_t mul_twiddle_lazy(std::uint16_t a, Twiddle t) {
  const std::uint16_t estimate =
      static_cast<std::uint16_t>((static_cast<std::uint32_t>(a) * t.companion) >> 16);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * t.w -
                                    static_cast<std::uint32_t>(estimate) * kQ);
}
// The product in [0, q).
inline std::uint16_t mul_twiddle(std::uint16_t a, Twiddle t) {
  return reduce_once(mul_twiddle_lazy(a, t));
}
constexpr Twiddle kOne = twiddle(1);  // mul_twiddle(a, kOne) = a mod q

constexpr auto kZetaTwiddles = [] {
  std::array<Twiddle, 128> t{};
  for (std::size_t i = 0; i < 128; ++i) t[i] = twiddle(kZetas[i]);
  return t;
}();

// One layer of butterflies `Len` apart; the length is a constant so that each layer's loop is
// unrolled and vectorised on its own. `i` is the index of the layer's first ζ. The forward
// layers reduce nothing: the product by ζ lies in [0, 2q), so each layer adds less than 2q to
// the bound of its inputs, and seven layers on inputs below q stay below 15q < 2^16; the NTT
// reduces once at the end.
template <int Len>
[[gnu::always_inline]] inline void ntt_layer(Poly& f, int i) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const Twiddle zeta = kZetaTwiddles[i++];
    std::uint16_t* lo = f.data() + start;
    std::uint16_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) {
      const std::uint16_t t = mul_twiddle_lazy(hi[j], zeta);
      hi[j] = static_cast<std::uint16_t>(lo[j] + 2 * kQ - t);
      lo[j] = static_cast<std::uint16_t>(lo[j] + t);
    }
  }
}

// The inverse butterfly on inputs below Bound · q (at most 8q, so that hi − lo + Bound · q fits
// 16 bits): the sum, below 2 · Bound · q, and the product of the difference by ζ, in [0, 2q).
template <int Bound>
[[gnu::always_inline]] inline void inverse_butterfly(std::uint16_t& lo, std::uint16_t& hi,
                                                     Twiddle zeta) {
  static_assert(Bound <= 8);
  const std::uint16_t t = lo;
  lo = static_cast<std::uint16_t>(t + hi);
  hi = mul_twiddle_lazy(static_cast<std::uint16_t>(hi + Bound * kQ - t), zeta);
}

template <int Len, int Bound>
[[gnu::always_inline]] inline void ntt_inverse_layer(Poly& f, int i) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const Twiddle zeta = kZetaTwiddles[i--];
    std::uint16_t* lo = f.data() + start;
    std::uint16_t* hi = lo + Len;
    for (int j = 0; j < Len; ++j) inverse_butterfly<Bound>(lo[j], hi[j], zeta);
  }
}

// The layers with butterflies fewer than sixteen apart work on blocks of 32 coefficients as two
// 16-lane vectors: the low and the high halves of the block's butterflies are gathered into one
// vector each by fixed shuffles, with the twiddle of each lane from a table, so that these
// layers run sixteen butterflies a step as the wide ones do. Only where the x86-64-v3 build runs:
// the baseline build has no cheap 32-byte shuffles and runs these layers as plain loops.
using Lanes16 = std::uint16_t __attribute__((vector_size(32)));
using Lanes16Array = std::array<std::uint16_t, 16>;

// The lanes of a (0-15) and b (16-31) that the constant `order` names, in its order.
template <const Lanes16Array& Order, std::size_t... I>
[[gnu::always_inline]] inline Lanes16 pick(Lanes16 a, Lanes16 b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, Order[I]...);
}
template <const Lanes16Array& Order>
[[gnu::always_inline]] inline Lanes16 pick(Lanes16 a, Lanes16 b) {
  return pick<Order>(a, b, std::make_index_sequence<16>{});
}

// Lane t of the low vector is the block's t-th coefficient with bit Len of its index clear;
// its butterfly partner, Len further on, is lane t of the high vector.
template <int Len>
constexpr Lanes16Array kLowPositions = [] {
  Lanes16Array positions{};
  int t = 0;
  for (int i = 0; i < 32; ++i) {
    if ((i & Len) == 0) positions[t++] = static_cast<std::uint16_t>(i);
  }
  return positions;
}();
template <int Len>
constexpr Lanes16Array kHighPositions = [] {
  Lanes16Array positions = kLowPositions<Len>;
  for (auto& p : positions) p = static_cast<std::uint16_t>(p + Len);
  return positions;
}();
// The way back: coefficient 16 · Half + k of the block from the low (0-15) or the high (16-31)
// vector.
template <int Len, int Half>
constexpr Lanes16Array kScatter = [] {
  Lanes16Array from{};
  for (int k = 0; k < 16; ++k) {
    const int i = 16 * Half + k;
    const int rank = (i / (2 * Len)) * Len + i % Len;
    from[k] = static_cast<std::uint16_t>((i & Len) == 0 ? rank : 16 + rank);
  }
  return from;
}();

// The twiddles of each lane of each block, the factors and their companions apart so that each
// loads as one vector: forward layers count ζ up from 128 / Len, inverse ones down from
// 256 / Len − 1, one ζ per group of 2 · Len coefficients.
struct LaneTwiddles {
  std::array<std::uint16_t, 128> w;
  std::array<std::uint16_t, 128> companion;
};
template <int Len, bool Inverse>
constexpr LaneTwiddles kLaneTwiddles = [] {
  LaneTwiddles t{};
  for (int block = 0; block < 8; ++block) {
    for (int lane = 0; lane < 16; ++lane) {
      const int group = (32 * block + kLowPositions<Len>[lane]) / (2 * Len);
      const Twiddle zeta = kZetaTwiddles[Inverse ? 256 / Len - 1 - group : 128 / Len + group];
      t.w[16 * block + lane] = zeta.w;
      t.companion[16 * block + lane] = zeta.companion;
    }
  }
  return t;
}();

// Bound: for the inverse, that of the inputs, in multiples of q.
template <int Len, bool Inverse, int Bound = 0>
[[gnu::always_inline]] inline void ntt_narrow_layer(Poly& f) {
  for (int block = 0; block < 8; ++block) {
    std::uint16_t* at = f.data() + 32 * block;
    Lanes16 a, b;
    std::memcpy(&a, at, 32);
    std::memcpy(&b, at + 16, 32);
    const Lanes16 low_lanes = pick<kLowPositions<Len>>(a, b);
    const Lanes16 high_lanes = pick<kHighPositions<Len>>(a, b);
    alignas(32) std::uint16_t lo[16];
    alignas(32) std::uint16_t hi[16];
    std::memcpy(lo, &low_lanes, 32);
    std::memcpy(hi, &high_lanes, 32);
    const std::uint16_t* w = kLaneTwiddles<Len, Inverse>.w.data() + 16 * block;
    const std::uint16_t* companion = kLaneTwiddles<Len, Inverse>.companion.data() + 16 * block;
    for (int j = 0; j < 16; ++j) {
      if constexpr (Inverse) {
        inverse_butterfly<Bound>(lo[j], hi[j], {w[j], companion[j]});
      } else {
        const std::uint16_t t = mul_twiddle_lazy(hi[j], {w[j], companion[j]});
        hi[j] = static_cast<std::uint16_t>(lo[j] + 2 * kQ - t);
        lo[j] = static_cast<std::uint16_t>(lo[j] + t);
      }
    }
    Lanes16 low_done, high_done;
    std::memcpy(&low_done, lo, 32);
    std::memcpy(&high_done, hi, 32);
    a = pick<kScatter<Len, 0>>(low_done, high_done);
    b = pick<kScatter<Len, 1>>(low_done, high_done);
    std::memcpy(at, &a, 32);
    std::memcpy(at + 16, &b, 32);
  }
}

// Layer len = 128 / 2^k starts at ζ index 2^k (forward, counting up) and ends at 2^(k+1) − 1
// (inverse, counting down).
TESSARY_VECTOR_CLONES void ntt(Poly& f) {
  ntt_layer<128>(f, 1);
  ntt_layer<64>(f, 2);
  ntt_layer<32>(f, 4);
  ntt_layer<16>(f, 8);
  if (vector_clones_run_wide()) {
    ntt_narrow_layer<8, false>(f);
    ntt_narrow_layer<4, false>(f);
    ntt_narrow_layer<2, false>(f);
  } else {
    ntt_layer<8>(f, 16);
    ntt_layer<4>(f, 32);
    ntt_layer<2>(f, 64);
  }
  for (auto& c : f) c = mul_twiddle(c, kOne);
}

// NTT^-1(f) · 128 for f below q: the inverse without its last factor 128^-1, which the callers
// take into the final product of dot3 (kToInverseNtt). Each layer doubles the bound, so the
// coefficients are brought below 2q after the fourth layer, and below q at the end.
TESSARY_VECTOR_CLONES void ntt_inverse_times_128(Poly& f) {
  if (vector_clones_run_wide()) {
    ntt_narrow_layer<2, true, 1>(f);
    ntt_narrow_layer<4, true, 2>(f);
    ntt_narrow_layer<8, true, 4>(f);
  } else {
    ntt_inverse_layer<2, 1>(f, 127);
    ntt_inverse_layer<4, 2>(f, 63);
    ntt_inverse_layer<8, 4>(f, 31);
  }
  ntt_inverse_layer<16, 8>(f, 15);
  for (auto& c : f) c = mul_twiddle_lazy(c, kOne);
  ntt_inverse_layer<32, 2>(f, 7);
  ntt_inverse_layer<64, 4>(f, 3);
  ntt_inverse_layer<128, 8>(f, 1);
  for (auto& c : f) c = mul_twiddle(c, kOne);
}

// Montgomery multiplication on 16-bit lanes: a · b · 2^-16 mod q, in (−q, q), for |a · b| below
// q · 2^15. The low halves of a · b and m · q cancel exactly, so only the high halves are kept.
constexpr std::int16_t kQInverse = -3327;  // q^-1 mod 2^16
inline std::int16_t high_half(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
}
inline std::int16_t montgomery_mul(std::int16_t a, std::int16_t b) {
  const auto low = static_cast<std::uint16_t>(
      static_cast<std::uint32_t>(static_cast<std::uint16_t>(a)) * static_cast<std::uint16_t>(b));
  const auto m = static_cast<std::int16_t>(static_cast<std::uint16_t>(
      low * static_cast<std::uint32_t>(static_cast<std::uint16_t>(kQInverse))));
  return static_cast<std::int16_t>(high_half(a, b) - high_half(m, static_cast<std::int16_t>(kQ)));
}

// dot3's final factors: 2^32 mod q takes out the Montgomery products' 2^-16; for a result that
// goes into ntt_inverse_times_128, 128^-1 (3303 mod q) is taken in as well.
constexpr std::int16_t kMontgomerySquare = 1353;
constexpr auto kToInverseNtt = static_cast<std::int16_t>(kMontgomerySquare * 3303 % kQ);
static_assert(128 * 3303 % kQ == 1);
// γ_i · 2^16 mod q, so that a Montgomery product by it multiplies by γ_i.
constexpr auto kGammasMontgomery = [] {
  std::array<std::int16_t, 128> g{};
  for (std::size_t i = 0; i < 128; ++i) g[i] = static_cast<std::int16_t>((kGammas[i] << 16) % kQ);
  return g;
}();

// h = Σ_j f_j ∘ g_j in the NTT domain (pairs of degree-one products modulo X² − γ). The six
// Montgomery products of a coefficient sum below 6q in magnitude; one more product by `factor`
// (kMontgomerySquare or kToInverseNtt) takes out their 2^-16 factor, and the sign mask brings
// the result to [0, q).
TESSARY_VECTOR_CLONES void dot3(Poly& h, const std::array<const Poly*, kK>& f,
                                const std::array<const Poly*, kK>& g, std::int16_t factor) {
  for (int i = 0; i < 128; ++i) {
    std::int16_t c0 = 0;
    std::int16_t c1 = 0;
#pragma GCC unroll 3
    for (int j = 0; j < kK; ++j) {
      const auto a0 = static_cast<std::int16_t>((*f[j])[2 * i]);
      const auto a1 = static_cast<std::int16_t>((*f[j])[2 * i + 1]);
      const auto b0 = static_cast<std::int16_t>((*g[j])[2 * i]);
      const auto b1 = static_cast<std::int16_t>((*g[j])[2 * i + 1]);
      c0 = static_cast<std::int16_t>(c0 + montgomery_mul(a0, b0) +
                                     montgomery_mul(montgomery_mul(a1, b1), kGammasMontgomery[i]));
      c1 = static_cast<std::int16_t>(c1 + montgomery_mul(a0, b1) + montgomery_mul(a1, b0));
    }
    const std::int16_t r0 = montgomery_mul(c0, factor);
    const std::int16_t r1 = montgomery_mul(c1, factor);
    h[2 * i] = static_cast<std::uint16_t>(r0 + ((r0 >> 15) & static_cast<std::int16_t>(kQ)));
    h[2 * i + 1] = static_cast<std::uint16_t>(r1 + ((r1 >> 15) & static_cast<std::int16_t>(kQ)));
  }
}

std::array<const Poly*, kK> pointers(const PolyVec& v) { return {&v[0], &v[1], &v[2]}; }

// ByteEncode_d and ByteDecode_d, little-endian bit order, in groups of G values that fill whole
// bytes (G · d bits, at most 40), each group one straight run of shifts.
template <int D>
constexpr int kGroup = 8 / std::gcd(D, 8);

template <int D>
[[gnu::always_inline]] inline void byte_encode(const Poly& f, std::uint8_t* out) {
  constexpr int kBytes = kGroup<D> * D / 8;
  for (int g = 0; g < kN / kGroup<D>; ++g) {
    std::uint64_t acc = 0;
#pragma GCC unroll 8
    for (int k = 0; k < kGroup<D>; ++k) {
      acc |= static_cast<std::uint64_t>(f[g * kGroup<D> + k]) << (D * k);
    }
#pragma GCC unroll 8
    for (int b = 0; b < kBytes; ++b)
      out[g * kBytes + b] = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}

// Without reduction: d = 12 values may reach 4095.
template <int D>
[[gnu::always_inline]] inline void byte_decode(const std::uint8_t* in, Poly& f) {
  constexpr int kBytes = kGroup<D> * D / 8;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << D) - 1;
  for (int g = 0; g < kN / kGroup<D>; ++g) {
    std::uint64_t acc = 0;
#pragma GCC unroll 8
    for (int b = 0; b < kBytes; ++b)
      acc |= static_cast<std::uint64_t>(in[g * kBytes + b]) << (8 * b);
#pragma GCC unroll 8
    for (int k = 0; k < kGroup<D>; ++k) {
      f[g * kGroup<D> + k] = static_cast<std::uint16_t>((acc >> (D * k)) & kMask);
    }
  }
}

// ByteDecode_12 followed by reduction modulo q (4095 < 2q, so one masked subtraction does).
inline void decode12_mod_q(const std::uint8_t* in, Poly& f) {
  byte_decode<12>(in, f);
  for (auto& c : f) c = reduce_once(c);
}

// Compress_d(x) = round(2^d·x / q) mod 2^d for x < q, as one 32-bit product: floor((x · m + c) /
// 2^s) mod 2^d, with m close to 2^(s+d) / q. For d = 10 the product is taken modulo 2^32 = 2^(s+d),
// which leaves the quotient modulo 2^d as it is. The constants were searched for, and
// compress_is_exact checks them against the definition for every x below q at compile time.
template <int D>
struct CompressConstants;
template <>
struct CompressConstants<1> {
  static constexpr std::uint32_t kFactor = 315, kOffset = 1u << 18, kShift = 19;
};
template <>
struct CompressConstants<4> {
  static constexpr std::uint32_t kFactor = 315, kOffset = 1u << 15, kShift = 16;
};
template <>
struct CompressConstants<10> {
  static constexpr std::uint32_t kFactor = 1290168, kOffset = (1u << 21) - (1u << 10), kShift = 22;
};

template <int D>
constexpr std::uint16_t compress(std::uint16_t x) {
  using C = CompressConstants<D>;
  const std::uint32_t product = static_cast<std::uint32_t>(x) * C::kFactor + C::kOffset;
  return static_cast<std::uint16_t>((product >> C::kShift) & ((1u << D) - 1));
}

template <int D>
constexpr bool compress_is_exact() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    const std::uint64_t exact = ((std::uint64_t{x} << D) + (kQ - 1) / 2) / kQ % (1u << D);
    if (compress<D>(static_cast<std::uint16_t>(x)) != exact) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<10>());

template <int D>
inline std::uint16_t decompress(std::uint16_t y) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// Rejection sampling on public data: appends to `a`, from its first `n` coefficients on, the
// 12-bit values below q read from `bytes` (a whole number of triples). Returns the new count.
// Each candidate is written and kept by counting it, without a branch on whether it is kept.
int take_uniform_scalar(Poly& a, int n, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t t = 0; t + 3 <= size && n < kN; t += 3) {
    const std::uint8_t* c = bytes + t;
    const auto d1 = static_cast<std::uint16_t>(c[0] | ((c[1] & 15) << 8));
    const auto d2 = static_cast<std::uint16_t>((c[1] >> 4) | (c[2] << 4));
    a[n] = d1;
    n += d1 < kQ;
    if (n == kN) break;
    a[n] = d2;
    n += d2 < kQ;
  }
  return n;
}

#if defined(__x86_64__)
// For each pattern of kept lanes among eight 16-bit candidates, the byte shuffle that packs the
// kept ones, in order, at the front.
constexpr auto kPackKept = [] {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    int out = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1) {
        table[mask][out++] = static_cast<std::uint8_t>(2 * lane);
        table[mask][out++] = static_cast<std::uint8_t>(2 * lane + 1);
      }
    }
    while (out < 16) table[mask][out++] = 0x80;
  }
  return table;
}();

// Eight candidates (twelve bytes) a step: spread the byte pairs into 16-bit lanes, keep the low
// twelve bits of the even lanes and the high twelve of the odd ones, compare with q, and pack the
// kept lanes through the table. Each step stores eight lanes at a[n], so it runs while eight fit.
// Returns the bytes consumed (a multiple of three); `n` is updated.
[[gnu::target("ssse3,sse4.1,popcnt")]] std::size_t take_uniform_sse41(Poly& a, int& n,
                                                                      const std::uint8_t* bytes,
                                                                      std::size_t size) {
  const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i low12 = _mm_set1_epi16(0x0fff);
  const __m128i q = _mm_set1_epi16(static_cast<std::int16_t>(kQ));
  std::size_t pos = 0;
  int count = n;
  while (count <= kN - 8 && pos + 16 <= size) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i pairs = _mm_shuffle_epi8(raw, spread);
    const __m128i values =
        _mm_blend_epi16(_mm_and_si128(pairs, low12), _mm_srli_epi16(pairs, 4), 0xaa);
    const __m128i kept = _mm_cmpgt_epi16(q, values);
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(kept, _mm_setzero_si128())) & 0xff);
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPackKept[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.data() + count), _mm_shuffle_epi8(values, order));
    count += _mm_popcnt_u32(mask);
    pos += 12;
  }
  n = count;
  return pos;
}

const bool kHasSse41 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
}();
#endif

int take_uniform(Poly& a, int n, const std::uint8_t* bytes, std::size_t size) {
  std::size_t pos = 0;
#if defined(__x86_64__)
  if (kHasSse41) pos = take_uniform_sse41(a, n, bytes, size);
#endif
  return take_uniform_scalar(a, n, bytes + pos, size - pos);
}

using Matrix = std::array<PolyVec, kK>;
using StateX4 = std::uint64_t[25][4];

// Byte o of instance k of a four-way state is byte o % 8 of its lane o / 8.
inline std::uint8_t& state_byte(StateX4& state, int k, std::size_t o) {
  return reinterpret_cast<std::uint8_t*>(&state[o / 8][k])[o % 8];
}

// XORs `size` bytes into instance k from its first byte on.
void xor_into(StateX4& state, int k, const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t lane;
    std::memcpy(&lane, data + i, 8);
    state[i / 8][k] ^= lane;
  }
  for (; i < size; ++i) state_byte(state, k, i) ^= data[i];
}

// Copies the first block of SHAKE128 output of instances 0-2 to out[k]: four lanes of the four
// instances at a time, turned from lane-major to instance-major by a 4 × 4 transpose.
using Words4 = std::uint64_t __attribute__((vector_size(32)));
TESSARY_VECTOR_CLONES void copy_out_blocks(const StateX4& state,
                                           const std::array<std::uint8_t*, kK>& out) {
  constexpr std::size_t kLanes = Shake128::kRate / 8;  // 21
  std::size_t i = 0;
  for (; i + 4 <= kLanes; i += 4) {
    Words4 r0, r1, r2, r3;
    std::memcpy(&r0, state[i], 32);
    std::memcpy(&r1, state[i + 1], 32);
    std::memcpy(&r2, state[i + 2], 32);
    std::memcpy(&r3, state[i + 3], 32);
    const Words4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
    const Words4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
    const Words4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
    const Words4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
    const Words4 o0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    const Words4 o1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    const Words4 o2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    std::memcpy(out[0] + 8 * i, &o0, 32);
    std::memcpy(out[1] + 8 * i, &o1, 32);
    std::memcpy(out[2] + 8 * i, &o2, 32);
  }
  for (; i < kLanes; ++i) {
    for (int k = 0; k < kK; ++k) std::memcpy(out[k] + 8 * i, &state[i][k], 8);
  }
}

// A hash of one input taken alongside the matrix, in the four-way state's spare instance: the
// first out.size() bytes (at most the rate) of the sponge with `rate` and `domain` over `input`.
struct SideHash {
  ByteView input;
  std::size_t rate;
  std::uint8_t domain;
  MutableBytes out;
};

// Blocks squeezed per matrix entry before the first look: 504 bytes give 256 coefficients
// nearly always.
constexpr std::size_t kFirstBlocks = 3;
constexpr std::size_t kEntryBytes = kFirstBlocks * Shake128::kRate;
// Permutations of the four-way state, each absorbing one block of the side input.
constexpr std::size_t kSideBlocks = kK * kFirstBlocks;

// Â[i][j] = SampleNTT(ρ ‖ j ‖ i), and `side` if given. Instances 0-2 of one four-way state each
// expand one entry of a row at a time (kFirstBlocks blocks each), while instance 3 runs the side
// hash over the same permutations, so its input must pad into at most kSideBlocks blocks. An
// entry that needs more blocks goes on in a state of its own.
void expand_matrix(const std::uint8_t* rho, Matrix& a, const SideHash* side) {
  if (side != nullptr && side->input.size() / side->rate >= kSideBlocks) {
    panic("ML-KEM: the side hash's input is too long");
  }
  alignas(32) StateX4 state = {};
  alignas(16) std::uint8_t buf[kK][kEntryBytes];
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  std::size_t side_block = 0;
  bool side_pending = side != nullptr;  // the side hash still takes input
  for (int i = 0; i < kK; ++i) {
    for (std::size_t block = 0; block < kFirstBlocks; ++block) {
      if (block == 0) {
        for (int j = 0; j < kK; ++j) {
          for (auto& lane : state) lane[j] = 0;
          seed[32] = static_cast<std::uint8_t>(j);
          seed[33] = static_cast<std::uint8_t>(i);
          xor_into(state, j, seed, sizeof seed);
          state_byte(state, j, sizeof seed) ^= 0x1f;
          state_byte(state, j, Shake128::kRate - 1) ^= 0x80;
        }
      }
      bool side_last = false;
      if (side_pending) {
        const std::size_t start = side_block++ * side->rate;
        const std::size_t take = std::min(side->rate, side->input.size() - start);
        xor_into(state, 3, side->input.data() + start, take);
        if (take < side->rate) {
          state_byte(state, 3, take) ^= side->domain;
          state_byte(state, 3, side->rate - 1) ^= 0x80;
          side_last = true;
        }
      }
      keccak_f1600_x4(state);
      if (side_last) {
        for (std::size_t o = 0; o < side->out.size(); ++o) side->out[o] = state_byte(state, 3, o);
        side_pending = false;
      }
      copy_out_blocks(state, {buf[0] + block * Shake128::kRate, buf[1] + block * Shake128::kRate,
                              buf[2] + block * Shake128::kRate});
    }
    for (int j = 0; j < kK; ++j) {
      Poly& entry = a[i][j];
      int filled = take_uniform(entry, 0, buf[j], kEntryBytes);
      if (filled == kN) continue;
      std::uint64_t own[25];
      for (int lane = 0; lane < 25; ++lane) own[lane] = state[lane][j];
      while (filled < kN) {
        keccak_f1600(own);
        filled = take_uniform(entry, filled, reinterpret_cast<const std::uint8_t*>(own),
                              Shake128::kRate);
      }
    }
  }
  secure_zero(state, sizeof state);
}

// SamplePolyCBD_2 of 128 PRF bytes: each byte gives two coefficients, each the difference of
// two sums of two bits, taken modulo q.
TESSARY_VECTOR_CLONES void cbd2(const std::uint8_t* bytes, Poly& f) {
  for (int i = 0; i < 128; ++i) {
    const std::uint16_t b = bytes[i];
    const std::uint16_t t = static_cast<std::uint16_t>((b & 0x55) + ((b >> 1) & 0x55));
    f[2 * i] = reduce_once((t & 3) + kQ - ((t >> 2) & 3));
    f[2 * i + 1] = reduce_once(((t >> 4) & 3) + kQ - ((t >> 6) & 3));
  }
}

// *out[k] = SamplePolyCBD_2(PRF_2(s, nonce + k)) (128 bytes of SHAKE256(s ‖ nonce + k)) for
// each k: four SHAKE256 streams at a time.
void sample_noise(const std::uint8_t* s, std::uint8_t nonce, std::span<Poly* const> out) {
  for (std::size_t first = 0; first < out.size(); first += 4) {
    const std::size_t count = std::min<std::size_t>(4, out.size() - first);
    std::uint8_t inputs[4][33];
    for (std::size_t k = 0; k < 4; ++k) {
      std::memcpy(inputs[k], s, 32);
      inputs[k][32] = static_cast<std::uint8_t>(nonce + first + std::min(k, count - 1));
    }
    alignas(32) std::uint8_t bytes[4][Shake256::kRate];
    {
      Shake256X4 prf;
      prf.absorb_once(
          {ByteView(inputs[0]), ByteView(inputs[1]), ByteView(inputs[2]), ByteView(inputs[3])});
      prf.squeeze_blocks({bytes[0], bytes[1], bytes[2], bytes[3]}, 1);
    }
    for (std::size_t k = 0; k < count; ++k) cbd2(bytes[k], *out[first + k]);
    secure_zero(inputs, sizeof inputs);
    secure_zero(bytes, sizeof bytes);
  }
}

template <class T>
void wipe_value(T& value) {
  secure_zero(&value, sizeof value);
}

// K-PKE.KeyGen(d): writes ek (1,184 bytes) and dk_PKE (1,152 bytes).
void pke_keygen(const std::uint8_t* d, std::uint8_t* ek, std::uint8_t* dk_pke) {
  std::uint8_t g_input[33];
  std::memcpy(g_input, d, 32);
  g_input[32] = kK;
  Bytes<64> rho_sigma = sha3_512(g_input);
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;
  Matrix a;
  expand_matrix(rho, a, nullptr);
  PolyVec s, e;
  sample_noise(sigma, 0, std::array{&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]});
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t;
    dot3(t, pointers(a[i]), pointers(s), kMontgomerySquare);
    for (int k = 0; k < kN; ++k) t[k] = add(t[k], e[i][k]);
    byte_encode<12>(t, ek + i * kPolyBytes);
    byte_encode<12>(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  wipe_value(g_input);
  wipe_value(rho_sigma);
  wipe_value(s);
  wipe_value(e);
}

// K-PKE.Encrypt(ek, m, r) into c (1,088 bytes), with Â already expanded from ek's ρ. ek's
// coefficients are reduced as they are read.
TESSARY_VECTOR_CLONES void pke_encrypt(const std::uint8_t* ek, const Matrix& a,
                                       const std::uint8_t* m, const std::uint8_t* r,
                                       std::uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) decode12_mod_q(ek + i * kPolyBytes, t[i]);
  PolyVec y, e1;
  Poly e2;
  sample_noise(r, 0, std::array{&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2});
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u;
    dot3(u, {&a[0][i], &a[1][i], &a[2][i]}, pointers(y), kToInverseNtt);  // Âᵀ ∘ ŷ
    ntt_inverse_times_128(u);
    for (int k = 0; k < kN; ++k) u[k] = compress<kDu>(add(u[k], e1[i][k]));
    byte_encode<kDu>(u, c + i * 320);
    wipe_value(u);
  }
  Poly v;
  dot3(v, pointers(t), pointers(y), kToInverseNtt);
  ntt_inverse_times_128(v);
  Poly mu;
  byte_decode<1>(m, mu);
  for (int k = 0; k < kN; ++k) {
    v[k] = compress<kDv>(add(add(v[k], e2[k]), decompress<1>(mu[k])));
  }
  byte_encode<kDv>(v, c + kK * 320);
  wipe_value(y);
  wipe_value(e1);
  wipe_value(e2);
  wipe_value(v);
  wipe_value(mu);
}

// K-PKE.Decrypt(dk_PKE, c) into the 32-byte message m.
TESSARY_VECTOR_CLONES void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c,
                                       std::uint8_t* m) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    byte_decode<kDu>(c + i * 320, u[i]);
    for (auto& x : u[i]) x = decompress<kDu>(x);
    ntt(u[i]);
  }
  Poly v;
  byte_decode<kDv>(c + kK * 320, v);
  for (auto& x : v) x = decompress<kDv>(x);
  PolyVec s;
  for (int i = 0; i < kK; ++i) decode12_mod_q(dk_pke + i * kPolyBytes, s[i]);
  Poly w;
  dot3(w, pointers(s), pointers(u), kToInverseNtt);
  wipe_value(s);
  ntt_inverse_times_128(w);
  for (int k = 0; k < kN; ++k) w[k] = compress<1>(sub(v[k], w[k]));
  byte_encode<1>(w, m);
  wipe_value(w);
}

}  // namespace

MlKem768KeyPair mlkem768_keygen_internal(std::span<const std::uint8_t, 32> d,
                                         std::span<const std::uint8_t, 32> z) {
  MlKem768KeyPair pair;
  pair.encaps_key.resize(kMlKem768EncapsKeySize);
  pair.decaps_key.resize(kMlKem768DecapsKeySize);
  std::uint8_t* dk = pair.decaps_key.data();
  pke_keygen(d.data(), pair.encaps_key.data(), dk);
  std::memcpy(dk + kPolyVecBytes, pair.encaps_key.data(), kMlKem768EncapsKeySize);
  const Bytes<32> h = sha3_256(pair.encaps_key);
  std::memcpy(dk + kPolyVecBytes + kMlKem768EncapsKeySize, h.data(), 32);
  std::memcpy(dk + kPolyVecBytes + kMlKem768EncapsKeySize + 32, z.data(), 32);
  return pair;
}

TESSARY_VECTOR_CLONES bool mlkem768_encaps_key_is_valid(ByteView encaps_key) {
  if (encaps_key.size() != kMlKem768EncapsKeySize) return false;
  // The bytes re-encode to themselves exactly when every 12-bit coefficient is below q.
  std::uint16_t any_reaches_q = 0;
  for (int i = 0; i < kK; ++i) {
    Poly p;
    byte_decode<12>(encaps_key.data() + i * kPolyBytes, p);
    for (const auto c : p) any_reaches_q |= static_cast<std::uint16_t>(kQ - 1 - c) >> 15;
  }
  return any_reaches_q == 0;
}

MlKemEncapsulation mlkem768_encaps_internal(
    std::span<const std::uint8_t, kMlKem768EncapsKeySize> ek, std::span<const std::uint8_t, 32> m) {
  // H(ek) is taken alongside the matrix, which needs only ρ.
  static_assert(kMlKem768EncapsKeySize / Shake256::kRate < kSideBlocks);
  std::uint8_t g_input[64];
  std::memcpy(g_input, m.data(), 32);
  const SideHash h{ek, Shake256::kRate, 0x06, std::span(g_input + 32, 32)};
  Matrix a;
  expand_matrix(ek.data() + kPolyVecBytes, a, &h);
  Bytes<64> k_r = sha3_512(g_input);
  MlKemEncapsulation out;
  out.ciphertext.resize(kMlKem768CiphertextSize);
  pke_encrypt(ek.data(), a, m.data(), k_r.data() + 32, out.ciphertext.data());
  out.shared_secret = SecretBytes(k_r.data(), 32);
  wipe_value(g_input);
  wipe_value(k_r);
  return out;
}

std::expected<MlKemEncapsulation, CryptoFailure> mlkem768_encaps(
    ByteView encaps_key, std::span<const std::uint8_t, 32> m) {
  if (!mlkem768_encaps_key_is_valid(encaps_key)) {
    return std::unexpected(CryptoFailure{"ML-KEM-768: the encapsulation key is not valid"});
  }
  return mlkem768_encaps_internal(encaps_key.first<kMlKem768EncapsKeySize>(), m);
}

SecretBytes mlkem768_decaps(std::span<const std::uint8_t, kMlKem768DecapsKeySize> dk,
                            std::span<const std::uint8_t, kMlKem768CiphertextSize> c) {
  const std::uint8_t* dk_pke = dk.data();
  const std::uint8_t* ek = dk.data() + kPolyVecBytes;
  const std::uint8_t* h = ek + kMlKem768EncapsKeySize;
  const std::uint8_t* z = h + 32;

  // J(z ‖ c) is taken alongside the matrix of the re-encryption.
  static_assert((32 + kMlKem768CiphertextSize) / Shake256::kRate < kSideBlocks);
  std::array<std::uint8_t, 32 + kMlKem768CiphertextSize> j_input;
  std::memcpy(j_input.data(), z, 32);
  std::memcpy(j_input.data() + 32, c.data(), kMlKem768CiphertextSize);
  Bytes<32> k_bar;
  const SideHash j{j_input, Shake256::kRate, 0x1f, k_bar};
  Matrix a;
  expand_matrix(ek + kPolyVecBytes, a, &j);

  std::uint8_t g_input[64];
  pke_decrypt(dk_pke, c.data(), g_input);
  std::memcpy(g_input + 32, h, 32);
  Bytes<64> k_r = sha3_512(g_input);

  std::array<std::uint8_t, kMlKem768CiphertextSize> c_prime;
  pke_encrypt(ek, a, g_input, k_r.data() + 32, c_prime.data());

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= c[i] ^ c_prime[i];
  // 0xFF when the ciphertexts differ, 0 when they match.
  const std::uint8_t mask =
      static_cast<std::uint8_t>(-static_cast<std::int32_t>(value_barrier((0u - diff) >> 31)));
  SecretBytes out(32);
  for (int i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(k_r[i] ^ (mask & (k_r[i] ^ k_bar[i])));
  }
  wipe_value(g_input);
  wipe_value(k_r);
  wipe_value(k_bar);
  wipe_value(j_input);
  wipe_value(c_prime);
  return out;
}

}  // namespace tessary::crypto
