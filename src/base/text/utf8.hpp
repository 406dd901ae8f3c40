#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

// The first fault of a byte string that is not valid UTF-8.
struct Utf8Error {
  // Bytes before the fault that form valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length (1 to 3) of the maximal invalid subpart at `valid_up_to`; empty when the input ends
  // inside an otherwise valid sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks that `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
std::expected<void, Utf8Error> utf8_validate(std::string_view bytes);

// Returns `bytes` with every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value to `out`.
void utf8_append(std::string& out, char32_t scalar);

// Appends the first `n` characters (Unicode scalar values, not bytes) of the UTF-8 text `text`
// to `out`, or all of it when it has fewer.
void string_take_chars(std::string& out, std::string_view text, std::size_t n);

}  // namespace tessary::text
