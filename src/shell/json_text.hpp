#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::shell::detail {

// `text` as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_quote(std::string_view text);

// The string held by `json_text` when that text is a single JSON string (whitespace around it
// allowed); none for anything else, including texts that are not JSON.
std::optional<std::string> json_string_value(std::string_view json_text);

}  // namespace tessary::shell::detail
