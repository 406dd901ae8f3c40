#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net::http {

// A multipart/form-data body and the content-type header value that names its boundary.
struct MultipartBody {
  std::string content_type;
  std::string body;
};

// One part `name` holding a file: CRLF framing, a boundary drawn from `random_token` until one
// does not occur in the bytes. `name` and `filename` are written as browsers write form data:
// '"' as %22, CR as %0D, LF as %0A, every other byte as it is, so neither can add a header.
// `content_type` must already be a valid media type (no CR or LF).
MultipartBody multipart_form_file(std::string_view name, std::string_view filename,
                                  std::string_view content_type, std::string_view bytes,
                                  const std::function<std::string()>& random_token);

// Checks a media type after RFC 9110's grammar: token "/" token, then any number of
// OWS ";" OWS and an optional parameter token "=" (token or quoted-string). The failure is a
// short reason.
std::optional<std::string> media_type_problem(std::string_view text);

}  // namespace tessary::net::http
