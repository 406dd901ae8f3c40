#pragma once

#include <cstddef>

namespace tessary::text {

// One UTF-8 sequence, read by the well-formed byte ranges: no overlong forms, no surrogates,
// nothing above U+10FFFF.
struct Utf8Sequence {
  enum class State { kValid, kInvalid, kIncomplete };
  State state;
  // Valid: the sequence's bytes (2 to 4). Otherwise the bytes of its maximal invalid subpart (1
  // to 3), which a lossy reading replaces by one U+FFFD; incomplete: the bytes end inside it.
  std::size_t length;
  char32_t code;  // when valid
};

// The sequence at `p`, whose first byte is 0x80 or more, with `left` bytes available.
inline Utf8Sequence utf8_sequence_at(const unsigned char* p, std::size_t left) {
  using State = Utf8Sequence::State;
  const unsigned char lead = p[0];
  std::size_t need;
  char32_t code;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {State::kInvalid, 1, 0};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= left) return {State::kIncomplete, k, 0};
    if (p[k] < low || p[k] > high) return {State::kInvalid, k, 0};
    code = (code << 6) | (p[k] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {State::kValid, need, code};
}

}  // namespace tessary::text
