#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

// Unicode normalisation forms (ICU) of valid UTF-8; none only when ICU itself fails.
std::optional<std::string> nfc(std::string_view text);
std::optional<std::string> nfd(std::string_view text);
std::optional<std::string> nfkc(std::string_view text);

// General category Ll.
bool is_lowercase_letter(char32_t c);

}  // namespace tessary::text
