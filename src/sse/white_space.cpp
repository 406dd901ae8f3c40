#include "sse/white_space.hpp"

#include <cstddef>

namespace tessary::sse {

namespace {

constexpr char32_t kNotScalar = 0xFFFFFFFF;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The scalar encoded by exactly `seq`, or kNotScalar when `seq` is not one shortest-form
// sequence.
char32_t decode(std::string_view seq) {
  const auto lead = static_cast<unsigned char>(seq[0]);
  std::size_t need;
  char32_t c;
  if (lead < 0x80) {
    need = 1;
    c = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    c = lead & 0x07;
  } else {
    return kNotScalar;
  }
  if (seq.size() != need) return kNotScalar;
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(seq[k]);
    if (!is_continuation(b)) return kNotScalar;
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  return c < kMinimum[need] ? kNotScalar : c;
}

// Length of the sequence that starts the text, judged by its lead byte and capped at the size.
std::size_t lead_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t need = 1;
  if (lead >= 0xF0) {
    need = 4;
  } else if (lead >= 0xE0) {
    need = 3;
  } else if (lead >= 0xC0) {
    need = 2;
  }
  return need < text.size() ? need : text.size();
}

// Length of the sequence that ends the text: its continuation bytes (at most three) and the byte
// before them.
std::size_t tail_length(std::string_view text) {
  std::size_t len = 1;
  while (len < 4 && len < text.size() &&
         is_continuation(static_cast<unsigned char>(text[text.size() - len]))) {
    ++len;
  }
  return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // ASCII bytes are judged directly; only other bytes need decoding.
  const auto ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      text.remove_prefix(1);
      continue;
    }
    const std::size_t len = lead_length(text);
    if (!is_white_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      text.remove_suffix(1);
      continue;
    }
    const std::size_t len = tail_length(text);
    if (!is_white_space(decode(text.substr(text.size() - len)))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace tessary::sse
