#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

// An absolute URL as the program's one URL parser (libcurl's, the HTTP client's own) reads it.
struct Url {
  std::string scheme{};                 // lower case
  std::optional<std::string> host;      // domain names in lower case; IPv6 in brackets
  std::optional<std::uint16_t> port;    // only when written
  std::string path{};                   // as written, "/" when none
  std::optional<std::string> query;     // without the '?', as written
  std::optional<std::string> fragment;  // without the '#', as written
  std::string href{};                   // the whole URL as the parser writes it back

  // The parser's description of what is wrong, e.g. "Port number was not a decimal number
  // between 0 and 65535". Any scheme is accepted; one is required.
  static std::expected<Url, std::string> parse(std::string_view text);
};

}  // namespace tessary::net
