#pragma once

#include <string>
#include <string_view>

namespace tessary::masking {

// Turkish lower-casing, each character on its own: "I" -> "ı", "İ" -> "i", every other
// character to its full Unicode lower-case mapping. Expects valid UTF-8.
std::string turkish_lowercase(std::string_view text);

// turkish_lowercase with every "ı" then written "i": "I", "İ", "ı" and "i" all fold to "i".
std::string turkish_fold(std::string_view text);

}  // namespace tessary::masking
