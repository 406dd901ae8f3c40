#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/http/header.hpp"

namespace tessary::sse {

// The delay-seconds of the first Retry-After header (name matched case-insensitively), or none
// when it is missing, not visible ASCII, signed negative, fractional, too large for 64 bits, or
// an HTTP date.
std::optional<std::uint64_t> retry_after_secs(
    std::span<const std::pair<std::string, std::string>> headers);
std::optional<std::uint64_t> retry_after_secs(
    std::span<const std::pair<std::string_view, std::string_view>> headers);
// The same over an HTTP client answer's headers.
std::optional<std::uint64_t> retry_after_secs(std::span<const net::http::Header> headers);

// The reconnect hint of an HTTP client answer's headers: their Retry-After delay, capped as
// backoff_hint_from_secs caps it, or none.
std::optional<std::chrono::milliseconds> retry_hint(std::span<const net::http::Header> headers);

}  // namespace tessary::sse
