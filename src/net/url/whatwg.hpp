#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

// An absolute URL as the WHATWG URL Standard's basic parser reads it without a base: leading and
// trailing C0 controls and spaces trimmed, tabs and newlines dropped, the scheme in lower case,
// the hosts of the special schemes (http, https, ws, wss, ftp, file) parsed as IPv4, IPv6 or a
// domain through UTS #46, other hosts kept opaque.
struct WhatwgUrl {
  std::string scheme{};
  std::optional<std::string> host;    // serialised: domains in ASCII, IPv4 dotted, IPv6 "[...]"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string rest{};                 // path, query and fragment as given (after the host)

  // Failures: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4
  // address", "invalid IPv6 address", "invalid domain character", "invalid international domain
  // name".
  static std::expected<WhatwgUrl, std::string> parse(std::string_view text);
};

// True for http, https, ws, wss, ftp and file.
bool whatwg_special_scheme(std::string_view scheme);

}  // namespace tessary::net
