#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The text of one person's set-upload roots file: a JSON array of folder paths, oldest first.
namespace tessary::chat::set_upload {

// The paths in the file's text; empty for anything but an array of strings.
std::vector<std::string> set_upload_roots_read(std::string_view text);

// The file's text: compact, in list order; a path that is not valid UTF-8 is refused.
std::expected<std::string, std::string> set_upload_roots_text(
    const std::vector<std::string>& roots);

}  // namespace tessary::chat::set_upload
