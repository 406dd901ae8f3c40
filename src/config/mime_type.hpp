#pragma once

#include <string_view>

namespace tessary::config {

// The MIME type of a front-end file by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path);

inline constexpr std::string_view kHtmlMimeType = "text/html";

}  // namespace tessary::config
