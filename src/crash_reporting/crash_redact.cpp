#include "crash_reporting/crash_redact.hpp"

#include <cstdint>
#include <optional>

#include "base/text/unicode.hpp"

namespace tessary::crash_reporting {
namespace {

constexpr std::string_view kRedacted = "/[redacted]";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The offset and length of the earliest "http://" or "https://" at or after `from`.
std::optional<std::pair<std::size_t, std::size_t>> find_scheme(std::string_view text,
                                                               std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != 'h') continue;
    const std::string_view rest = text.substr(i);
    if (starts_with_nocase(rest, "https://")) return std::pair{i, std::size_t{8}};
    if (starts_with_nocase(rest, "http://")) return std::pair{i, std::size_t{7}};
  }
  return std::nullopt;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':';
}

// The code point at `i` and its length in bytes; a malformed byte is one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {lead < 0x80 ? value : 0xFFFD, 1};
  }
  if (i + length > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// The end of the URL part that starts at `i`: the first terminator, or the end of the text.
std::size_t url_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == ')' || c == ',' || c == '>' || c == ']') return i;
    const auto [code_point, length] = decode_at(text, i);
    if (text::is_white_space(code_point)) return i;
    i += length;
  }
  return i;
}

}  // namespace

std::string crash_text_redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto found = find_scheme(text, pos)) {
    const auto [start, scheme_length] = *found;
    out.append(text.substr(pos, start - pos));
    out.append(text.substr(start, scheme_length));
    std::size_t host = start + scheme_length;
    const std::size_t end = url_end(text, host);
    // The authority ends at the path, query or fragment; its user part ends at its last '@'.
    std::size_t authority_end = host;
    while (authority_end < end && text[authority_end] != '/' && text[authority_end] != '?' &&
           text[authority_end] != '#') {
      ++authority_end;
    }
    if (const std::size_t at = text.substr(host, authority_end - host).rfind('@');
        at != std::string_view::npos) {
      host += at + 1;
    }
    std::size_t host_end = host;
    while (host_end < end && is_host_char(text[host_end])) ++host_end;
    out.append(text.substr(host, host_end - host));
    if (host_end < end) out.append(kRedacted);
    pos = end;
    // Text redacted once already stays as it is: the ']' of the marker ends the run before it.
    if (text.substr(host_end, end - host_end + 1) == kRedacted) ++pos;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tessary::crash_reporting
