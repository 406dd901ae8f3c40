#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::text {

// Why a text is not canonical base64.
struct Base64Error {
  enum class Kind {
    kInvalidSymbol,      // a byte outside the alphabet, at `offset`
    kInvalidLength,      // the number of symbols cannot encode whole bytes
    kInvalidLastSymbol,  // the last symbol, at `offset`, carries non-zero unused bits
    kInvalidPadding,     // padding missing, misplaced or not canonical
  };
  Kind kind;
  std::size_t offset = 0;
  std::uint8_t byte = 0;  // the offending byte for kInvalidSymbol and kInvalidLastSymbol

  std::string to_string() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Decoding reports the first fault by these rules, checked in this order. The "pad run" is the
// maximal run of "=" at the end of the text (standard alphabet only; for the URL-safe alphabet
// "=" is an ordinary byte outside the alphabet and there is no pad run).
//   1. kInvalidSymbol: the lowest-offset byte before the pad run that is not in the alphabet, so
//      a "=" followed by anything but "=" is an invalid symbol ("QQ=A", "QQ==QQ==": offset 2).
//   2. kInvalidLength: the symbols before the pad run leave a single symbol in the last group
//      (count % 4 == 1), which no padding can complete: "Q", "Q=", "Q===", "QUJDR".
//   3. kInvalidPadding (standard only): the pad run is not exactly the one that fills the last
//      group to four symbols: "QQ", "QUI", "QQ=", "QUI==", "QUJD=", "====".
//   4. kInvalidLastSymbol: the last symbol before padding has non-zero bits that encode no byte.
// Empty input decodes to no bytes. White space and line breaks are invalid symbols.

// Standard alphabet with required canonical "=" padding.
std::string base64_encode(std::string_view bytes);
// The same encoding appended to `out`, in place when `out` has the room.
void base64_encode_append(std::string& out, std::string_view bytes);
// The length of the padded encoding of that many bytes.
std::size_t base64_encoded_length(std::size_t bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet without padding ("=" is refused as an invalid symbol).
std::string base64url_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace tessary::text
