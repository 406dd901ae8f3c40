#include "base/text/percent.hpp"

#include "base/text/ascii.hpp"

namespace tessary::text {
namespace {

constexpr bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool is_unreserved(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool is_form_kept(unsigned char c) {
  return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

void percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string url_path_segment_encode(std::string_view text) {
  // A segment of only "." or ".." would be read as a dot segment and removed, with its parent,
  // by every URL parser on the way, and so would "%2E" and "%2E%2E": parsers and servers take an
  // escaped dot as a dot. No spelling of those bytes stays one segment, so each dot is written as
  // the text "%2E", escaped once more: a segment that names nothing and steps nowhere.
  if (text == ".") return "%252E";
  if (text == "..") return "%252E%252E";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      percent_byte(out, c);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_form_kept(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent_byte(out, c);
    }
  }
  return out;
}

bool stream_id_is_valid(std::string_view id) {
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace tessary::text
