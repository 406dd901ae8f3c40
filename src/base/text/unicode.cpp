#include "base/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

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

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!is_white_space(utf8_decode_at(text, pos))) {
      if (start == std::string_view::npos) start = at;
      end = pos;
    }
  }
  if (start == std::string_view::npos) return {};
  return text.substr(start, end - start);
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
