#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

// An absolute URL as the program's one URL parser (`WhatwgUrl`) reads it, in the parts its
// callers use.
struct Url {
  std::string scheme{};                 // lower case
  std::optional<std::string> host;      // domain names in lower case; IPv6 in brackets; none when
                                        // empty ("file:///x")
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path{};                   // percent-encoded, "/" when none
  std::optional<std::string> query;     // without the '?', percent-encoded
  std::optional<std::string> fragment;  // without the '#', percent-encoded
  std::string href{};                   // the whole URL as the parser writes it back

  // The parser's description of what is wrong, e.g. "invalid port number". Any scheme is
  // accepted; one is required.
  static std::expected<Url, std::string> parse(std::string_view text);
};

// Why the HTTP client (libcurl), which reads the text it is given with its own rules, could
// reach another URL than `Url::parse` reads in `text`; none when both read it alike. Only a URL
// written in the parser's plain form passes: no control character, space, non-ASCII byte or
// backslash, exactly "//" after the scheme, at most one '@' before the host, and the host, path
// and query as the parser writes them back (up to the case of the host). Every `href` passes.
std::optional<std::string> url_read_differently(std::string_view text);

}  // namespace tessary::net
