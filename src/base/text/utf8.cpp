#include "base/text/utf8.hpp"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/text/utf8_sequence.hpp"

namespace tessary::text {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Number of leading bytes of a word loaded from memory whose mask bit is clear.
std::size_t ascii_prefix(std::uint64_t high_mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(high_mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(high_mask)) / 8;
  }
}

// Index of the first non-ASCII byte at or after `i`, or `size`. Works a word at a time so that an
// ASCII run costs no branch per byte.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t size) {
  while (size - i >= 16) {
    const std::uint64_t a = load64(p + i) & kHighBits;
    const std::uint64_t b = load64(p + i + 8) & kHighBits;
    if ((a | b) != 0) {
      return a != 0 ? i + ascii_prefix(a) : i + 8 + ascii_prefix(b);
    }
    i += 16;
  }
  if (size - i >= 8) {
    const std::uint64_t a = load64(p + i) & kHighBits;
    if (a != 0) return i + ascii_prefix(a);
    i += 8;
  }
  while (i < size && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> utf8_validate(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  for (;;) {
    i = skip_ascii(p, i, size);
    // Multi-byte runs are common in non-Latin text, so stay here until an ASCII byte shows up.
    while (i < size && p[i] >= 0x80) {
      const Utf8Sequence step = utf8_sequence_at(p + i, size - i);
      if (step.state == Utf8Sequence::State::kInvalid) {
        return std::unexpected(Utf8Error{i, step.length});
      }
      if (step.state == Utf8Sequence::State::kIncomplete) {
        return std::unexpected(Utf8Error{i, std::nullopt});
      }
      i += step.length;
    }
    if (i >= size) return {};
  }
}

std::string utf8_lossy(std::string_view bytes) {
  auto result = utf8_validate(bytes);
  if (result) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 16);
  while (!result) {
    const Utf8Error& error = result.error();
    out.append(bytes.substr(0, error.valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!error.error_len) return out;  // an incomplete tail is the end of the input
    bytes.remove_prefix(error.valid_up_to + *error.error_len);
    result = utf8_validate(bytes);
  }
  out.append(bytes);
  return out;
}

void utf8_append(std::string& out, char32_t scalar) {
  assert(scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF));
  const auto c = static_cast<std::uint32_t>(scalar);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char buf[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(buf, sizeof buf);
  } else if (c < 0x10000) {
    const char buf[] = {static_cast<char>(0xE0 | (c >> 12)),
                        static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
    out.append(buf, sizeof buf);
  } else {
    const char buf[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(buf, sizeof buf);
  }
}

void string_take_chars(std::string& out, std::string_view text, std::size_t n) {
  // A character starts at every byte that is not a continuation byte (10xxxxxx).
  std::size_t end = 0;
  std::size_t taken = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (taken == n) break;
      ++taken;
    }
    ++end;
  }
  out.append(text.substr(0, end));
}

}  // namespace tessary::text
