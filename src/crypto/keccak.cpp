#include "crypto/keccak.hpp"

#include <bit>
#include <cstring>

#include "base/panic.hpp"
#include "base/zeroize.hpp"

namespace tessary::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge maps bytes to lanes in little-endian order");

// One round, unrolled: theta, rho and pi into b, chi back into a, iota.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline void keccak_round(std::uint64_t* a, std::uint64_t rc) {
  const std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
  const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
  const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
  const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
  const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
  const std::uint64_t b00 = (a[0] ^ d0);
  const std::uint64_t b10 = std::rotl(a[6] ^ d1, 44);
  const std::uint64_t b20 = std::rotl(a[12] ^ d2, 43);
  const std::uint64_t b30 = std::rotl(a[18] ^ d3, 21);
  const std::uint64_t b40 = std::rotl(a[24] ^ d4, 14);
  const std::uint64_t b01 = std::rotl(a[3] ^ d3, 28);
  const std::uint64_t b11 = std::rotl(a[9] ^ d4, 20);
  const std::uint64_t b21 = std::rotl(a[10] ^ d0, 3);
  const std::uint64_t b31 = std::rotl(a[16] ^ d1, 45);
  const std::uint64_t b41 = std::rotl(a[22] ^ d2, 61);
  const std::uint64_t b02 = std::rotl(a[1] ^ d1, 1);
  const std::uint64_t b12 = std::rotl(a[7] ^ d2, 6);
  const std::uint64_t b22 = std::rotl(a[13] ^ d3, 25);
  const std::uint64_t b32 = std::rotl(a[19] ^ d4, 8);
  const std::uint64_t b42 = std::rotl(a[20] ^ d0, 18);
  const std::uint64_t b03 = std::rotl(a[4] ^ d4, 27);
  const std::uint64_t b13 = std::rotl(a[5] ^ d0, 36);
  const std::uint64_t b23 = std::rotl(a[11] ^ d1, 10);
  const std::uint64_t b33 = std::rotl(a[17] ^ d2, 15);
  const std::uint64_t b43 = std::rotl(a[23] ^ d3, 56);
  const std::uint64_t b04 = std::rotl(a[2] ^ d2, 62);
  const std::uint64_t b14 = std::rotl(a[8] ^ d3, 55);
  const std::uint64_t b24 = std::rotl(a[14] ^ d4, 39);
  const std::uint64_t b34 = std::rotl(a[15] ^ d0, 41);
  const std::uint64_t b44 = std::rotl(a[21] ^ d1, 2);
  a[0] = b00 ^ (~b10 & b20);
  a[1] = b10 ^ (~b20 & b30);
  a[2] = b20 ^ (~b30 & b40);
  a[3] = b30 ^ (~b40 & b00);
  a[4] = b40 ^ (~b00 & b10);
  a[5] = b01 ^ (~b11 & b21);
  a[6] = b11 ^ (~b21 & b31);
  a[7] = b21 ^ (~b31 & b41);
  a[8] = b31 ^ (~b41 & b01);
  a[9] = b41 ^ (~b01 & b11);
  a[10] = b02 ^ (~b12 & b22);
  a[11] = b12 ^ (~b22 & b32);
  a[12] = b22 ^ (~b32 & b42);
  a[13] = b32 ^ (~b42 & b02);
  a[14] = b42 ^ (~b02 & b12);
  a[15] = b03 ^ (~b13 & b23);
  a[16] = b13 ^ (~b23 & b33);
  a[17] = b23 ^ (~b33 & b43);
  a[18] = b33 ^ (~b43 & b03);
  a[19] = b43 ^ (~b03 & b13);
  a[20] = b04 ^ (~b14 & b24);
  a[21] = b14 ^ (~b24 & b34);
  a[22] = b24 ^ (~b34 & b44);
  a[23] = b34 ^ (~b44 & b04);
  a[24] = b44 ^ (~b04 & b14);
  a[0] ^= rc;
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

// A second build of the permutation for CPUs with BMI (and-not in one instruction), chosen at
// load time. Not under ThreadSanitizer: the load-time chooser would run, instrumented, before
// the sanitizer's runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void keccak_f1600(std::uint64_t state[25]) {
  for (std::uint64_t rc : kRoundConstants) keccak_round(state, rc);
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

Shake128Triples::Shake128Triples(const std::uint8_t* rho, std::uint8_t a, std::uint8_t b,
                                 std::size_t first_blocks) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = a;
  seed[33] = b;
  xof_.absorb(seed);
  have_ = std::min(first_blocks, kMaxBlocks) * Shake128::kRate;
  xof_.squeeze(std::span(buf_, have_));
}

void Shake128Triples::refill() {
  // A block is a whole number of triples (168 = 3 · 56), so no byte is left over.
  xof_.squeeze(std::span(buf_, Shake128::kRate));
  pos_ = 0;
  have_ = Shake128::kRate;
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
