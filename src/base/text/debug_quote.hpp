#pragma once

#include <string>
#include <string_view>

namespace tessary::text {

// True for the code points that a quoted text shows as themselves; false for those it writes as
// \u{hex}: separators other than the space (Zs, Zl, Zp), controls, format characters,
// surrogates, private-use and unassigned code points (Cc, Cf, Cs, Co, Cn), and characters with
// the Grapheme_Extend property.
bool is_printable(char32_t c);

// Appends `utf8` in double quotes the way error messages show a text: a backslash before '"'
// and '\', \t \r \n \0 for those characters, \u{hex} (lowercase, no leading zeros) for the
// characters that do not print, everything else as it is. `utf8` must be valid UTF-8.
void debug_quote_append(std::string& out, std::string_view utf8);
std::string debug_quote(std::string_view utf8);

}  // namespace tessary::text
