#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::shell::chromium {

// The "sessionId" of a frame of the browser's pipe, read without parsing the rest ("" for the
// browser's own messages); none when the quick scan cannot tell (the frame does not read as a
// JSON object, or writes the key or its value with escapes, or twice), which the full parse
// then judges.
std::optional<std::string> frame_session(std::string_view frame);

}  // namespace tessary::shell::chromium
