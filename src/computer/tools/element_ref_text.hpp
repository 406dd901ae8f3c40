#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The text of an element reference, "@<snapshot id>:e<element number>", as an agent sends it.
namespace tessary::computer {

// The longest snapshot id and element number of an element reference.
inline constexpr std::size_t kSnapshotIdMaxBytes = 64;
inline constexpr std::size_t kElementNumberMaxDigits = 10;

// The snapshot id of "@<id>:e<digits>" (borrowed from `text`), or none.
std::optional<std::string_view> element_ref_parse(std::string_view text);

}  // namespace tessary::computer
