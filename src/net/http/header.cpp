/*
 * Byte-level checks of header names and values, with names compared through the shared ASCII
 * helper; an empty value passes, an empty name does not.
 */
#include "net/http/header.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"

namespace tessary::net::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61); no non-letter lands in the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, 0xC3 would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool same_header_name(std::string_view a, std::string_view b) { return text::ascii_iequal(a, b); }

}  // namespace tessary::net::http
