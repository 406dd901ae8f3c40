#pragma once

#include <string>
#include <string_view>

namespace tessary::sse {

// The JSON message {"<tag_key>":"<tag>","data":<data>} a stream sends down the page's channel;
// `tag` is escaped as a JSON string, `data` is already JSON and goes in as it is.
std::string tagged_frame_write(std::string_view tag_key, std::string_view tag,
                               std::string_view data);

}  // namespace tessary::sse
