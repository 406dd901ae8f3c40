#pragma once

#include <string_view>

namespace tessary::shell {

// Whether `label` matches `pattern`: `*` stands for any run of characters (none included), `?`
// for exactly one character (one UTF-8 code point); every other character stands for itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace tessary::shell
