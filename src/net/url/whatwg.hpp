#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::net {

// A URL as the WHATWG URL Standard's basic parser reads it: leading and trailing C0 controls and
// spaces trimmed, tabs and newlines dropped, the scheme in lower case, the hosts of the special
// schemes (http, https, ws, wss, ftp, file) parsed as IPv4, IPv6 or a domain through UTS #46,
// other hosts kept opaque, and every component percent-encoded with its own set. Input bytes
// outside ASCII are taken as UTF-8 and encoded byte by byte.
struct WhatwgUrl {
  std::string scheme{};
  std::string username{};             // percent-encoded
  std::string password{};             // percent-encoded
  std::optional<std::string> host;    // serialised: domains in ASCII, IPv4 dotted, IPv6 "[...]"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::vector<std::string> path{};    // the segments, unless the path is opaque
  std::optional<std::string> opaque_path;  // "mailto:a@b" has the opaque path "a@b"
  std::optional<std::string> query;        // without the '?'
  std::optional<std::string> fragment;     // without the '#'

  // The path as written back: "/a/b", "" for none, or the opaque path.
  std::string pathname() const;
  // The whole URL as written back.
  std::string href() const;

  // Reads `text` alone, or resolved against `base` when given (a redirect's Location). Failures:
  // "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
  // "invalid IPv6 address", "invalid domain character", "invalid international domain name".
  static std::expected<WhatwgUrl, std::string> parse(std::string_view text,
                                                     const WhatwgUrl* base = nullptr);
};

// True for http, https, ws, wss, ftp and file.
bool whatwg_special_scheme(std::string_view scheme);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for any other scheme.
std::optional<std::uint16_t> whatwg_default_port(std::string_view scheme);

}  // namespace tessary::net
