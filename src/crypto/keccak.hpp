#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"

// The Keccak-f[1600] sponge of FIPS 202, absorbing and squeezing in pieces of any size.
namespace tessary::crypto {

void keccak_f1600(std::uint64_t state[25]);
// Four states permuted at once, their lanes interleaved: state[i][k] is lane i of state k.
void keccak_f1600_x4(std::uint64_t state[25][4]);

class KeccakSponge {
 public:
  // `rate` in bytes (168 for SHAKE128, 136 for SHAKE256 and SHA3-256, 72 for SHA3-512);
  // `domain` is the padding's first byte (0x06 for SHA3, 0x1F for SHAKE).
  KeccakSponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Absorbing after the first squeeze is a programming error (it panics).
  void absorb(ByteView data);
  // The first squeeze pads and ends absorbing; later squeezes continue the same output stream.
  void squeeze(MutableBytes out);
  // Back to the empty state with the same rate and domain.
  void reset();

  std::size_t rate() const { return rate_; }

 private:
  void finish_absorbing();

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::size_t offset_ = 0;  // bytes of the current block absorbed or squeezed
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

// Four SHAKE instances of one rate run side by side, for schemes that expand many independent
// seeds: each absorbs one input shorter than the rate, then all four squeeze whole blocks
// together, one permutation call for the four.
class KeccakX4 {
 public:
  KeccakX4(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  // Absorbs and pads `inputs[k]` into instance k; each must be shorter than the rate (it panics
  // otherwise). Call it once, before the first squeeze.
  void absorb_once(const std::array<ByteView, 4>& inputs);
  // Squeezes `blocks` whole blocks (blocks · rate bytes) of each instance k into out[k].
  void squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks);

  std::size_t rate() const { return rate_; }

 private:
  std::uint64_t state_[25][4] = {};
  std::size_t rate_;
  std::uint8_t domain_;
  bool block_ready_ = false;  // the state holds a block not squeezed yet
};

class Shake128X4 : public KeccakX4 {
 public:
  Shake128X4() : KeccakX4(Shake128::kRate, 0x1f) {}
};

class Shake256X4 : public KeccakX4 {
 public:
  Shake256X4() : KeccakX4(Shake256::kRate, 0x1f) {}
};

Bytes<32> sha3_256(ByteView data);
Bytes<64> sha3_512(ByteView data);
// One-shot SHAKE output of out.size() bytes.
void shake128(ByteView data, MutableBytes out);
void shake256(ByteView data, MutableBytes out);

}  // namespace tessary::crypto
