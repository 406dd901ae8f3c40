/*
 * Finds a request header by scanning the list in order, folding only A to Z so that the locale has
 * no say.
 */
#include "shell/headers.hpp"

#include <algorithm>

namespace tessary::shell {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    // The view points into the header's own string, so it must not outlive headers.
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

}  // namespace tessary::shell
