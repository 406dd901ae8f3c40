#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::computer {

// The words of a label: NFKC, its first 256 characters, a camel-case break before an upper-case
// letter that follows two lower-case ones, "I", "İ" and "ı" as "i", Unicode lower case, then the
// runs of alphabetic and numeric characters. May be empty.
std::vector<std::string> text_normalise(std::string_view text);

// Whether two app names denote one app: Unicode lower case, a final ".exe" dropped, then equal.
bool app_names_match(std::string_view a, std::string_view b);

// Equal ignoring ASCII case; an absent `other` never matches.
bool app_name_eq_ascii(std::string_view name, const std::optional<std::string>& other);

}  // namespace tessary::computer
