#pragma once

#include <string>
#include <string_view>

namespace tessary::doc_cache {

// The longest file name made, in UTF-8 bytes.
inline constexpr std::size_t kFileNameMaxBytes = 180;
// The longest extension (dot included) that a shortened name keeps.
inline constexpr std::size_t kFileNameMaxExtensionBytes = 17;

// A file name safe to propose and to create from a document's name: '/', '\\', ':', controls
// (below U+0020 and U+007F to U+009F) become '_'; dots and spaces go from both ends; nothing left
// is "file". A name over 180 bytes keeps its extension (the last '.' on, when it is not the first
// character and at most 17 bytes) and loses the end of its stem, cut at a character boundary and
// trimmed of dots and spaces. Other characters stay, '?', '*', '<', '>', '|' and '"' included.
// Bytes that are not UTF-8 count as U+FFFD.
std::string sanitize_file_name(std::string_view name);

}  // namespace tessary::doc_cache
