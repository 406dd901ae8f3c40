#pragma once

#include <optional>
#include <string_view>

namespace tessary::computer {

// The text after a leading "\\?\", or none when `text` does not begin with it or begins with
// "\\?\UNC\" (byte for byte, case-sensitive).
std::optional<std::string_view> strip_verbatim_prefix(std::string_view text);

}  // namespace tessary::computer
