/*
 * Builds a one-file multipart/form-data body and checks media type strings with a small
 * hand-written scanner. token_end and ows_end share a convention: they take a start position and
 * return the one just past what matched, so an unchanged position means nothing was there.
 * media_type_problem chains them from left to right and returns the reason for the first mismatch.
 * multipart_form_file does not run that check itself and copies content_type unescaped into the
 * part header.
 */
#include "net/http/multipart.hpp"

#include <cstddef>

namespace tessary::net::http {
namespace {

std::string form_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_tchar(text[at])) ++at;
  return at;
}

std::size_t ows_end(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// The position after a quoted-string that starts at `at`, or npos.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  // The first ++at steps over the opening quote, which the caller has already matched.
  for (++at; at < text.size(); ++at) {
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and fail the
    // < 0x20 test.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"') return at + 1;
    if (byte == '\\') {
      // The escaped byte is consumed here, so an escaped quote does not end the string: "a\"b"
      // scanned from 0 returns 6, not 4.
      if (++at >= text.size()) return std::string_view::npos;
      const auto escaped = static_cast<unsigned char>(text[at]);
      if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7F)) return std::string_view::npos;
      continue;
    }
    if (byte != '\t' && (byte < 0x20 || byte == 0x7F)) return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

MultipartBody multipart_form_file(std::string_view name, std::string_view filename,
                                  std::string_view content_type, std::string_view bytes,
                                  const std::function<std::string()>& random_token) {
  std::string boundary;
  // random_token must vary between calls; a constant token that occurs in the bytes would keep
  // this loop running forever.
  do {
    boundary = "tessary-" + random_token();
  } while (bytes.find(boundary) != std::string_view::npos);

  MultipartBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                     form_escape(name) + "\"; filename=\"" + form_escape(filename) +
                     "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  // The leading CRLF belongs to the delimiter, not to the file, so the content needs no newline of
  // its own and empty bytes still frame correctly.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  out.body.reserve(head.size() + bytes.size() + tail.size());
  out.body.append(head).append(bytes).append(tail);
  return out;
}

std::optional<std::string> media_type_problem(std::string_view text) {
  std::size_t at = token_end(text, 0);
  if (at == 0) return "expected a type token";
  if (at >= text.size() || text[at] != '/') return "expected '/' after the type";
  const std::size_t subtype = at + 1;
  at = token_end(text, subtype);
  if (at == subtype) return "expected a subtype token after '/'";
  while (at < text.size()) {
    at = ows_end(text, at);
    // Trailing whitespace without a ';' ends up here, so "text/plain " is rejected.
    if (at >= text.size() || text[at] != ';') return "expected ';' before a parameter";
    at = ows_end(text, at + 1);
    // An empty parameter is allowed: "a/b;" ends the loop, and in "a/b;;c=d" the next pass takes
    // the second ';'.
    if (at >= text.size() || text[at] == ';') continue;
    const std::size_t name = at;
    at = token_end(text, at);
    if (at == name) return "expected a parameter name";
    if (at >= text.size() || text[at] != '=') return "expected '=' after a parameter name";
    ++at;
    if (at < text.size() && text[at] == '"') {
      at = quoted_end(text, at);
      if (at == std::string_view::npos) return "unterminated or invalid quoted parameter value";
    } else {
      const std::size_t value = at;
      at = token_end(text, at);
      if (at == value) return "expected a parameter value";
    }
  }
  return std::nullopt;
}

}  // namespace tessary::net::http
