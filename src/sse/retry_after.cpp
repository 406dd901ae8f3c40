/*
 * Finds the first Retry-After header in one of three header list types and reads its value as
 * whole seconds. The public overloads share one search template, which reaches names and values
 * through small accessors, and retry_hint passes the result on to the backoff's cap.
 */
#include "sse/retry_after.hpp"

#include <limits>

#include "base/text/ascii.hpp"
#include "sse/reconnect_backoff.hpp"

namespace tessary::sse {

namespace {

std::optional<std::uint64_t> parse_delay_seconds(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // One plus sign is dropped. In "++5" the second one reaches the digit loop and gives none.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With secs at 1844674407370955161, a digit 5 passes
    // and gives exactly the 64-bit maximum, while a digit 6 lowers the limit to
    // 1844674407370955160 and gives none.
    if (secs > (kMax - digit) / 10) return std::nullopt;
    secs = secs * 10 + digit;
  }
  return secs;
}

// For a Header these plain functions win over the templates below, which would look for first and
// second.
std::string_view name_of(const net::http::Header& header) { return header.name; }
std::string_view value_of(const net::http::Header& header) { return header.value; }
template <typename Pair>
std::string_view name_of(const Pair& header) {
  return header.first;
}
template <typename Pair>
std::string_view value_of(const Pair& header) {
  return header.second;
}

template <typename Entry>
std::optional<std::uint64_t> first_retry_after(std::span<const Entry> headers) {
  for (const auto& header : headers) {
    if (text::ascii_iequal(name_of(header), "retry-after")) {
      // Returns even when the value does not parse, so a later Retry-After header is not
      // consulted.
      return parse_delay_seconds(value_of(header));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> retry_after_secs(
    std::span<const std::pair<std::string, std::string>> headers) {
  return first_retry_after(headers);
}

std::optional<std::uint64_t> retry_after_secs(
    std::span<const std::pair<std::string_view, std::string_view>> headers) {
  return first_retry_after(headers);
}

std::optional<std::uint64_t> retry_after_secs(std::span<const net::http::Header> headers) {
  return first_retry_after(headers);
}

std::optional<std::chrono::milliseconds> retry_hint(std::span<const net::http::Header> headers) {
  return backoff_hint_from_secs(retry_after_secs(headers));
}

}  // namespace tessary::sse
