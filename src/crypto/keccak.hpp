#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"

// The Keccak-f[1600] sponge of FIPS 202, absorbing and squeezing in pieces of any size.
namespace tessary::crypto {

void keccak_f1600(std::uint64_t state[25]);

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

// SHAKE128 of a 34-byte seed (ρ and two index bytes), read three bytes at a time for the
// rejection sampling of uniform polynomials; `first_blocks` blocks are squeezed up front.
class Shake128Triples {
 public:
  Shake128Triples(const std::uint8_t* rho, std::uint8_t a, std::uint8_t b,
                  std::size_t first_blocks);
  // The next three output bytes.
  const std::uint8_t* next() {
    if (pos_ + 3 > have_) refill();
    const std::uint8_t* at = buf_ + pos_;
    pos_ += 3;
    return at;
  }

 private:
  static constexpr std::size_t kMaxBlocks = 5;
  void refill();

  Shake128 xof_;
  std::uint8_t buf_[kMaxBlocks * Shake128::kRate];
  std::size_t pos_ = 0;
  std::size_t have_ = 0;
};

Bytes<32> sha3_256(ByteView data);
Bytes<64> sha3_512(ByteView data);
// One-shot SHAKE output of out.size() bytes.
void shake128(ByteView data, MutableBytes out);
void shake256(ByteView data, MutableBytes out);

}  // namespace tessary::crypto
