#pragma once

#include <string>
#include <string_view>

namespace tessary::masking {

// The Turkish case-insensitive pattern of a word: each letter with a distinct one-character
// lower case becomes "[Uu]" (ı pairs with I, i with İ), everything else stays, with the
// pattern meta characters \ . + * ? ( ) | [ ] { } ^ $ # & - ~ escaped.
// Example: "şti" -> "[Şş][Tt][İi]".
std::string turkish_word_pattern(std::string_view word);

// Appends `c` to `out`, with a backslash in front when it is a pattern meta character.
void append_pattern_escaped(char32_t c, std::string& out);

}  // namespace tessary::masking
