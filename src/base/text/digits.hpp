#pragma once

#include <string>
#include <string_view>

namespace tessary::text {

// Appends to `into`, in order, every ASCII digit 0-9 of `text`; every other character (digits
// of other scripts included) is skipped.
void collect_ascii_digits(std::string_view text, std::string& into);

}  // namespace tessary::text
