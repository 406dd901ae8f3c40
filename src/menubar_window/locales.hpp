#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::menubar_window {

// One entry of the desktop's language list as a language tag: white space trimmed, anything from
// the first '.' or '@' cut, '_' as '-', the first subtag in lower case and two-letter later
// subtags in upper case. None for "C", "POSIX", an empty entry or a subtag that is empty or holds
// anything but ASCII letters and digits.
std::optional<std::string> locale_tag_normalise(std::string_view entry);

// The tags of `entries` in order, each once.
std::vector<std::string> locale_tags(const std::vector<std::string>& entries);

// The desktop's preferred languages: the entries of $LANGUAGE (split at ':'), then the first
// non-empty of LC_ALL, LC_MESSAGES and LANG. `env` reads a variable (none: unset).
std::vector<std::string> desktop_locale_entries(
    const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace tessary::menubar_window
