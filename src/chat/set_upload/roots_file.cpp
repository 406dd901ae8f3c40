/*
 * Converts a list of folder paths to JSON text and back, lenient when reading and strict when
 * writing.
 */
#include "chat/set_upload/roots_file.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace tessary::chat::set_upload {

std::vector<std::string> set_upload_roots_read(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> roots;
  roots.reserve(value->size());
  for (const json::Value& element : *value) {
    // One bad element discards the whole list: ["/a",1] yields no paths, not "/a".
    if (!element.is_string()) return {};
    roots.push_back(element.get<std::string>());
  }
  return roots;
}

std::expected<std::string, std::string> set_upload_roots_text(
    const std::vector<std::string>& roots) {
  std::string out;
  json::ArrayWriter array(out);
  for (const std::string& root : roots) {
    // The first bad path fails the whole call, and the text built so far is dropped.
    if (!text::utf8_validate(root)) {
      return std::unexpected(std::string("a picked folder's path is not valid UTF-8"));
    }
    json::write_string(array.element(), root);
  }
  array.close();
  return out;
}

}  // namespace tessary::chat::set_upload
