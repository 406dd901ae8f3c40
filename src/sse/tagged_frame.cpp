/*
 * Builds the frame in a single string, escaping the tag and appending the data unparsed.
 */
#include "sse/tagged_frame.hpp"

#include "base/json/writer.hpp"

namespace tessary::sse {

std::string tagged_frame_write(std::string_view tag_key, std::string_view tag,
                               std::string_view data) {
  std::string text;
  // A starting capacity only; longer frames still grow it.
  text.reserve(128);
  json::ObjectWriter frame(text);
  json::write_string(frame.key(tag_key), tag);
  frame.key("data").append(data);
  frame.close();
  return text;
}

}  // namespace tessary::sse
