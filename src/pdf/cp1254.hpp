#pragma once

#include <string>
#include <string_view>

namespace tessary::pdf {

// The character that Windows-1254 gives for `byte`. Bytes the code page leaves undefined map to
// the code point of the same value.
char32_t cp1254_char(unsigned char byte);

// Decodes every byte through Windows-1254 into UTF-8; never fails.
std::string cp1254_decode(std::string_view bytes);

// `bytes` as they are when they are valid UTF-8, else `cp1254_decode(bytes)`.
std::string utf8_or_cp1254(std::string_view bytes);

}  // namespace tessary::pdf
