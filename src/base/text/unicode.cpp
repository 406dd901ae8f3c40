#include "base/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstddef>

#include "base/text/utf8.hpp"

namespace tessary::text {

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

void append_mapped(char32_t c, std::string& out, CaseMap map) {
  UChar src[2] = {0, 0};
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  UChar dst[16] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = map(dst, 16, src, src_len, "", &status);
  if (error || U_FAILURE(status)) {
    utf8_append(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 mapped;
    U16_NEXT(dst, i, len, mapped);
    utf8_append(out, static_cast<char32_t>(mapped));
  }
}

// The scalar-at-a-time steps of trim_white_space, which read no byte outside the text whatever
// it holds.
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

char32_t utf8_decode_at(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const auto at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F);
  };
  // A sequence cut off by the end of the text is U+FFFD, one byte long: nothing past the end is
  // read, whatever bytes a caller passed.
  const std::size_t length = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (length > text.size() - pos) {
    ++pos;
    return U'\uFFFD';
  }
  char32_t c;
  if (b0 < 0xE0) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    pos += 2;
  } else if (b0 < 0xF0) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    pos += 3;
  } else {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    pos += 4;
  }
  return c;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::size_t utf8_count(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::optional<int> decimal_digit_value(char32_t c) {
  if (!(U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ND_MASK)) return std::nullopt;
  const int value = u_charDigitValue(static_cast<UChar32>(c));
  if (value < 0 || value > 9) return std::nullopt;
  return value;
}

// The White_Space set is small and has been fixed since Unicode 6.3; a table needs no lookup and
// takes any value, a scalar or not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(utf8_decode_at(text, pos))) return true;
  }
  return false;
}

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

bool is_uppercase_letter(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  const auto mask = U_GET_GC_MASK(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

char32_t simple_lowercase(char32_t c) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

void append_full_lowercase(char32_t c, std::string& out) { append_mapped(c, out, u_strToLower); }

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();)
    append_full_lowercase(utf8_decode_at(text, pos), out);
  return out;
}

void append_full_uppercase(char32_t c, std::string& out) { append_mapped(c, out, u_strToUpper); }

}  // namespace tessary::text
