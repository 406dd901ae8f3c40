#pragma once

#include <string>
#include <string_view>

namespace tessary::net::http {

struct Header {
  std::string name{};
  std::string value{};
  // Dropped, like authorization and cookie, when a redirect leaves the origin.
  bool sensitive = false;
};

// A value can go on the wire as it is: no byte below 0x20 except tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// A name is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// ASCII case-insensitive comparison, as header names compare.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace tessary::net::http
