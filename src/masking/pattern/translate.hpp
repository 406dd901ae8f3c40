#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessary::masking {

// Translates a pattern of the written dialect (a leftmost-first engine whose classes are Unicode
// by default) into PCRE2 syntax for a UTF + UCP compilation:
//   \w            -> [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}] (also inside classes)
//   \b            -> lookarounds on that class; (?-u:\b) -> lookarounds on [0-9A-Za-z_]; one
//                    half only where the neighbouring atom is surely a word character
//   \d            -> \p{Nd};  \s -> the White_Space set written out;  ^ -> \A;  $ -> \z
//   (?i)          -> PCRE2 caseless (Unicode simple folding); boundaries stay unfolded
// Also accepted: literals and escaped meta characters, \t \n \r, \p{Lu}, classes with ranges,
// (?:...), capturing (...), the lookarounds (?=...) (?!...) (?<=...) (?<!...), and the
// quantifiers * + ? {n} {n,} {n,m}. Anything else is refused with a message.
std::expected<std::string, std::string> translate_pattern(std::string_view source);

// The translated form of \w, without the brackets, for use inside a class.
inline constexpr std::string_view kWordClassBody =
    "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

}  // namespace tessary::masking
