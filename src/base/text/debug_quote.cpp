#include "base/text/debug_quote.hpp"

#include <cstdint>

#include <unicode/uchar.h>

#include "base/text/utf8.hpp"

namespace tessary::text {

namespace {

// The general categories whose characters never print as themselves. U+0020 is the one Zs
// character that does; is_printable handles it (and all of ASCII) before asking ICU.
constexpr std::uint32_t kHiddenCategories = U_MASK(U_SPACE_SEPARATOR) | U_MASK(U_LINE_SEPARATOR) |
                                            U_MASK(U_PARAGRAPH_SEPARATOR) | U_MASK(U_CONTROL_CHAR) |
                                            U_MASK(U_FORMAT_CHAR) | U_MASK(U_SURROGATE) |
                                            U_MASK(U_PRIVATE_USE_CHAR) | U_MASK(U_UNASSIGNED);

// ASCII that is copied without a lookup: printable and not escaped.
bool is_plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// Decodes the scalar at p[0] of valid UTF-8 and sets `len` to its byte count.
char32_t decode(const unsigned char* p, std::size_t& len) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return (char32_t{b & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  }
  if (b < 0xF0) {
    len = 3;
    return (char32_t{b & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  len = 4;
  return (char32_t{b & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
         (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
}

void append_hex_escape(std::string& out, char32_t c) {
  char buf[8];
  int n = 0;
  auto v = static_cast<std::uint32_t>(c);
  do {
    buf[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

void append_quoted_valid(std::string& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t run = i;
    while (run < size && is_plain_ascii(p[run])) ++run;
    out.append(utf8.data() + i, run - i);
    i = run;
    if (i >= size) break;

    std::size_t len;
    const char32_t c = decode(p + i, len);
    switch (c) {
      case U'"':
        out.append("\\\"");
        break;
      case U'\\':
        out.append("\\\\");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      case U'\0':
        out.append("\\0");
        break;
      default:
        if (is_printable(c)) {
          out.append(utf8.data() + i, len);
        } else {
          append_hex_escape(out, c);
        }
    }
    i += len;
  }
}

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  if ((U_MASK(u_charType(cp)) & kHiddenCategories) != 0) return false;
  return !u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

void debug_quote_append(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  if (utf8_validate(utf8)) {
    append_quoted_valid(out, utf8);
  } else {
    // Callers promise valid UTF-8. An error message about bad input may still quote it, so show
    // each bad subpart as U+FFFD instead of reading past the end of a truncated sequence.
    append_quoted_valid(out, utf8_lossy(utf8));
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view utf8) {
  std::string out;
  debug_quote_append(out, utf8);
  return out;
}

}  // namespace tessary::text
