#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "computer/gate_reason.hpp"

namespace tessary::computer {

// The longest web address open_url opens, in bytes.
inline constexpr std::size_t kWebAddressMaxBytes = 2048;

// The address open_url opens: the scheme lower-cased, the rest after "//" unchanged. Refused
// with bad-web-address unless it is 1 to 2048 visible ASCII bytes without quotes, "<", ">",
// "\" or a backquote, an http or https scheme, and a non-empty authority of letters, digits,
// "-", ".", ":", "[" and "]" that does not begin with ":" (so no user name or password).
std::expected<std::string, GateReason> url_normalise(std::string_view text);

}  // namespace tessary::computer
