#include "shell/chromium/cdp_frame.hpp"

namespace tessary::shell::chromium {
namespace {

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

// Past the JSON string that starts at `at` (its opening quote), or npos.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1;;) {
    std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return quote;
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Past the JSON value that starts at `at`, or npos. Strings are skipped whole, so a large one
// costs a search, not a parse.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           text[at] != ' ' && text[at] != '\n' && text[at] != '\r' && text[at] != '\t') {
      ++at;
    }
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return at + 1;
    }
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> frame_session(std::string_view frame) {
  std::size_t at = skip_space(frame, 0);
  if (at >= frame.size() || frame[at] != '{') return std::nullopt;
  at = skip_space(frame, at + 1);
  std::optional<std::string> found;
  if (at < frame.size() && frame[at] == '}') return std::string();
  for (;;) {
    if (at >= frame.size() || frame[at] != '"') return std::nullopt;
    std::size_t key_end = skip_string(frame, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    std::string_view key = frame.substr(at + 1, key_end - at - 2);
    at = skip_space(frame, key_end);
    if (at >= frame.size() || frame[at] != ':') return std::nullopt;
    at = skip_space(frame, at + 1);
    std::size_t value_end = skip_value(frame, at);
    if (value_end == std::string_view::npos || value_end == at) return std::nullopt;
    // A key written with escapes may be "sessionId" too: the full parse judges such a frame.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    if (key == "sessionId") {
      std::string_view value = frame.substr(at, value_end - at);
      // Session ids are plain: an escape, another type or a second one is for the full parse.
      if (found || value.size() < 2 || value.front() != '"' ||
          value.find('\\') != std::string_view::npos) {
        return std::nullopt;
      }
      found = std::string(value.substr(1, value.size() - 2));
    }
    at = skip_space(frame, value_end);
    if (at < frame.size() && frame[at] == '}') {
      // Only white space may follow the object.
      if (skip_space(frame, at + 1) != frame.size()) return std::nullopt;
      return found ? found : std::string();
    }
    if (at >= frame.size() || frame[at] != ',') return std::nullopt;
    at = skip_space(frame, at + 1);
  }
}

}  // namespace tessary::shell::chromium
