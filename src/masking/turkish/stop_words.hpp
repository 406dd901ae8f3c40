#pragma once

#include <array>
#include <string_view>

namespace tessary::masking {

// Words that are never part of a person's name, in table order (some occur twice).
extern const std::array<std::string_view, 157> kNameStopWords;

// Whether turkish_lowercase(word) equals an entry of kNameStopWords or begins with an entry of
// at least 5 characters ("mahkemesinin" is one; "bunlar" is not, "bu" being short).
bool is_name_stop_word(std::string_view word);

}  // namespace tessary::masking
