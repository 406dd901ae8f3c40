#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

// Unicode character predicates and case mappings (ICU), on scalar values. Every function that
// takes UTF-8 expects valid UTF-8 (checked by the caller with utf8_validate).

// Decodes the scalar that starts at `pos` and moves `pos` past it.
char32_t utf8_decode_at(std::string_view text, std::size_t& pos);

// Whether `pos` (at most text.size()) is the start of a character or the end of the text.
bool is_char_boundary(std::string_view text, std::size_t pos);

// Number of scalar values of `text`.
std::size_t utf8_count(std::string_view text);

// Property Alphabetic.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The value of a decimal digit of any script (general category Nd), or none.
std::optional<int> decimal_digit_value(char32_t c);
// Property White_Space.
bool is_white_space(char32_t c);
// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// Whether `text` (UTF-8) holds a character of general category Cc.
bool has_control(std::string_view text);
// `text` (UTF-8) without White_Space characters at either end. A malformed sequence counts as a
// character that is not White_Space.
std::string_view trim_white_space(std::string_view text);
// General category Lu.
bool is_uppercase_letter(char32_t c);
// The word character of Unicode regular expressions: Alphabetic, a mark, Nd, Pc or Join_Control.
bool is_word_char(char32_t c);

// The simple (one character) lower-case mapping.
char32_t simple_lowercase(char32_t c);
// Appends the full lower-case mapping of `c` taken on its own (root locale, no context).
void append_full_lowercase(char32_t c, std::string& out);
// Every scalar of `text` by its full lower-case mapping taken on its own.
std::string lowercase(std::string_view text);
// Appends the full upper-case mapping of `c` taken on its own (root locale, no context).
void append_full_uppercase(char32_t c, std::string& out);

}  // namespace tessary::text
