#pragma once

#include <string_view>

namespace tessary::masking {

// 11 ASCII digits, the first not 0, with both TCKN check digits right.
bool tckn_valid(std::string_view s);
// 10 ASCII digits with the VKN check digit right.
bool vkn_valid(std::string_view s);
// ISO 13616 / ISO 7064 MOD 97-10 after removing white space and upper-casing a-z; the length
// must be that of the country's first IBAN_LENGTHS row.
bool iban_mod97_valid(std::string_view s);
// The Luhn check of ISO/IEC 7812-1 over ASCII digits.
bool luhn_valid(std::string_view digits);

}  // namespace tessary::masking
