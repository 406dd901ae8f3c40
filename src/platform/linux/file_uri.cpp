/*
 * Converts absolute local paths to file URIs and back, accepting only URIs that name this machine.
 */
#include "platform/linux/file_uri.hpp"

#include "base/text/percent.hpp"

namespace tessary::platform {

std::string file_uri(std::string_view absolute_path) {
  std::string out = "file://";
  std::size_t start = 0;
  while (start < absolute_path.size()) {
    std::size_t slash = absolute_path.find('/', start);
    if (slash == std::string_view::npos) slash = absolute_path.size();
    if (slash > start)
      out += text::url_path_segment_encode(absolute_path.substr(start, slash - start));
    if (slash < absolute_path.size()) out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/') || uri.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> path = text::percent_decode(uri);
  // The NUL test has to follow decoding, because "%00" becomes a NUL only there.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace tessary::platform
