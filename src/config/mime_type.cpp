/*
 * Maps a file path to a MIME type by looking up the text after the last dot of its last component
 * in a small fixed table. Anything that finds no match gets the generic binary type, so the lookup
 * has no failure result.
 */
#include "config/mime_type.hpp"

#include <array>
#include <utility>

namespace tessary::config {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
    {"html", kHtmlMimeType},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bin", kOctetStream},
    {"txt", "text/plain"},
}};

// Folds only `text`, so `lower` must already be lower case; a table entry with a capital letter
// would never match.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last component keeps dots in directories out: "/v1.2/readme" has no
  // extension, while "/a/b.min.JS" yields "JS" and matches "js".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& [known, type] : kTypes) {
    if (equals_ascii_lower(extension, known)) return type;
  }
  return kOctetStream;
}

}  // namespace tessary::config
