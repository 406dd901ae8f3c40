#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>

#include "base/panic.hpp"
#include "base/zeroize.hpp"
#include "crypto/vector_clones.hpp"

// The four-lane helpers below are only ever inlined, so the calling convention for 32-byte
// vectors that GCC warns about (passed in AVX registers or not) never comes into play. GCC
// reports it at the end of the file, hence for the whole file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessary::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge maps bytes to lanes in little-endian order");

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Four lanes side by side: one lane of each of four states. Plain vector arithmetic, which the
// compiler maps onto whatever vector registers the target has (two SSE2 halves or one AVX2
// register).
using Lanes4 = std::uint64_t __attribute__((vector_size(32)));

template <int N>
inline std::uint64_t rotl(std::uint64_t x) {
  return std::rotl(x, N);
}
template <int N>
[[gnu::always_inline]] inline Lanes4 rotl(Lanes4 x) {
  return (x << N) | (x >> (64 - N));
}

// One round from `a` into `e`: theta, rho and pi, chi, iota. The callers keep both arrays local,
// so that after inlining every lane lives in a register or a fixed stack slot.
template <class Lane>
[[gnu::always_inline]] inline void keccak_round(const Lane* a, Lane* e, std::uint64_t rc) {
  const Lane c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const Lane c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const Lane c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const Lane c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const Lane c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const Lane d0 = c4 ^ rotl<1>(c1);
  const Lane d1 = c0 ^ rotl<1>(c2);
  const Lane d2 = c1 ^ rotl<1>(c3);
  const Lane d3 = c2 ^ rotl<1>(c4);
  const Lane d4 = c3 ^ rotl<1>(c0);
  Lane b0 = a[0] ^ d0;
  Lane b1 = rotl<44>(a[6] ^ d1);
  Lane b2 = rotl<43>(a[12] ^ d2);
  Lane b3 = rotl<21>(a[18] ^ d3);
  Lane b4 = rotl<14>(a[24] ^ d4);
  e[0] = b0 ^ (~b1 & b2) ^ rc;
  e[1] = b1 ^ (~b2 & b3);
  e[2] = b2 ^ (~b3 & b4);
  e[3] = b3 ^ (~b4 & b0);
  e[4] = b4 ^ (~b0 & b1);
  b0 = rotl<28>(a[3] ^ d3);
  b1 = rotl<20>(a[9] ^ d4);
  b2 = rotl<3>(a[10] ^ d0);
  b3 = rotl<45>(a[16] ^ d1);
  b4 = rotl<61>(a[22] ^ d2);
  e[5] = b0 ^ (~b1 & b2);
  e[6] = b1 ^ (~b2 & b3);
  e[7] = b2 ^ (~b3 & b4);
  e[8] = b3 ^ (~b4 & b0);
  e[9] = b4 ^ (~b0 & b1);
  b0 = rotl<1>(a[1] ^ d1);
  b1 = rotl<6>(a[7] ^ d2);
  b2 = rotl<25>(a[13] ^ d3);
  b3 = rotl<8>(a[19] ^ d4);
  b4 = rotl<18>(a[20] ^ d0);
  e[10] = b0 ^ (~b1 & b2);
  e[11] = b1 ^ (~b2 & b3);
  e[12] = b2 ^ (~b3 & b4);
  e[13] = b3 ^ (~b4 & b0);
  e[14] = b4 ^ (~b0 & b1);
  b0 = rotl<27>(a[4] ^ d4);
  b1 = rotl<36>(a[5] ^ d0);
  b2 = rotl<10>(a[11] ^ d1);
  b3 = rotl<15>(a[17] ^ d2);
  b4 = rotl<56>(a[23] ^ d3);
  e[15] = b0 ^ (~b1 & b2);
  e[16] = b1 ^ (~b2 & b3);
  e[17] = b2 ^ (~b3 & b4);
  e[18] = b3 ^ (~b4 & b0);
  e[19] = b4 ^ (~b0 & b1);
  b0 = rotl<62>(a[2] ^ d2);
  b1 = rotl<55>(a[8] ^ d3);
  b2 = rotl<39>(a[14] ^ d4);
  b3 = rotl<41>(a[15] ^ d0);
  b4 = rotl<2>(a[21] ^ d1);
  e[20] = b0 ^ (~b1 & b2);
  e[21] = b1 ^ (~b2 & b3);
  e[22] = b2 ^ (~b3 & b4);
  e[23] = b3 ^ (~b4 & b0);
  e[24] = b4 ^ (~b0 & b1);
}

// The 24 rounds on local copies of the lanes, two rounds a turn (a into e, e back into a) so
// that no lane is copied between rounds.
template <class Lane>
[[gnu::always_inline]] inline void keccak_permute(Lane* state) {
  Lane a[25];
  Lane e[25];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int r = 0; r < 24; r += 2) {
    keccak_round(a, e, kRoundConstants[r]);
    keccak_round(e, a, kRoundConstants[r + 1]);
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

inline void xor_bytes(std::uint64_t* state, std::size_t offset, const std::uint8_t* data,
                      std::size_t size) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state);
  for (std::size_t i = 0; i < size; ++i) bytes[offset + i] ^= data[i];
}

inline void xor_lanes(std::uint64_t* state, const std::uint8_t* data, std::size_t lanes) {
  for (std::size_t i = 0; i < lanes; ++i) {
    std::uint64_t lane;
    std::memcpy(&lane, data + 8 * i, 8);
    state[i] ^= lane;
  }
}

}  // namespace

// A second build of each permutation for CPUs with BMI (and-not in one instruction) and AVX2
// (the four-way lanes in one register).
TESSARY_VECTOR_CLONES void keccak_f1600(std::uint64_t state[25]) { keccak_permute(state); }

TESSARY_VECTOR_CLONES void keccak_f1600_x4(std::uint64_t state[25][4]) {
  static_assert(sizeof(Lanes4) == sizeof state[0]);
  Lanes4 lanes[25];
  std::memcpy(lanes, state, sizeof lanes);
  keccak_permute(lanes);
  std::memcpy(state, lanes, sizeof lanes);
}

KeccakSponge::~KeccakSponge() { secure_zero(state_, sizeof state_); }

void KeccakSponge::reset() {
  secure_zero(state_, sizeof state_);
  offset_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(ByteView data) {
  if (squeezing_) panic("Keccak: absorb after squeeze");
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  if (offset_ != 0) {
    const std::size_t take = std::min(left, rate_ - offset_);
    xor_bytes(state_, offset_, p, take);
    offset_ += take;
    p += take;
    left -= take;
    if (offset_ < rate_) return;
    keccak_f1600(state_);
    offset_ = 0;
  }
  const std::size_t lanes = rate_ / 8;
  while (left >= rate_) {
    xor_lanes(state_, p, lanes);
    keccak_f1600(state_);
    p += rate_;
    left -= rate_;
  }
  if (left != 0) {
    xor_bytes(state_, 0, p, left);
    offset_ = left;
  }
}

void KeccakSponge::finish_absorbing() {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_);
  bytes[offset_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  offset_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(MutableBytes out) {
  if (!squeezing_) finish_absorbing();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state_);
  std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left != 0) {
    if (offset_ == rate_) {
      keccak_f1600(state_);
      offset_ = 0;
    }
    const std::size_t take = std::min(left, rate_ - offset_);
    std::memcpy(p, bytes + offset_, take);
    offset_ += take;
    p += take;
    left -= take;
  }
}

KeccakX4::~KeccakX4() { secure_zero(state_, sizeof state_); }

void KeccakX4::absorb_once(const std::array<ByteView, 4>& inputs) {
  for (std::size_t k = 0; k < 4; ++k) {
    const ByteView input = inputs[k];
    if (input.size() >= rate_) panic("Keccak: a four-way input reaches the rate");
    // Byte o of instance k is byte o % 8 of its lane o / 8.
    const auto byte = [&](std::size_t o) -> std::uint8_t& {
      return reinterpret_cast<std::uint8_t*>(&state_[o / 8][k])[o % 8];
    };
    std::size_t o = 0;
    for (; o + 8 <= input.size(); o += 8) {
      std::uint64_t lane;
      std::memcpy(&lane, input.data() + o, 8);
      state_[o / 8][k] ^= lane;
    }
    for (; o < input.size(); ++o) byte(o) ^= input[o];
    byte(input.size()) ^= domain_;
    byte(rate_ - 1) ^= 0x80;
  }
  keccak_f1600_x4(state_);
  block_ready_ = true;
}

void KeccakX4::squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks) {
  const std::size_t lanes = rate_ / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The permutation for the next block runs only when that block is asked for.
    if (!block_ready_) keccak_f1600_x4(state_);
    block_ready_ = false;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t* to = out[k] + b * rate_;
      for (std::size_t i = 0; i < lanes; ++i) std::memcpy(to + 8 * i, &state_[i][k], 8);
    }
  }
}

Bytes<32> sha3_256(ByteView data) {
  KeccakSponge sponge(136, 0x06);
  sponge.absorb(data);
  Bytes<32> out;
  sponge.squeeze(out);
  return out;
}

Bytes<64> sha3_512(ByteView data) {
  KeccakSponge sponge(72, 0x06);
  sponge.absorb(data);
  Bytes<64> out;
  sponge.squeeze(out);
  return out;
}

void shake128(ByteView data, MutableBytes out) {
  Shake128 sponge;
  sponge.absorb(data);
  sponge.squeeze(out);
}

void shake256(ByteView data, MutableBytes out) {
  Shake256 sponge;
  sponge.absorb(data);
  sponge.squeeze(out);
}

}  // namespace tessary::crypto
