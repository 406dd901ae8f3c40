/*
 * Builds the error for an unwanted HTTP status and turns errors into text: a kind into its name,
 * and a message into a string that carries its causes.
 */
#include "net/http/error.hpp"

#include "net/http/error_text.hpp"

namespace tessary::net::http {

Error Error::from_status(int status, std::string_view url) {
  Error error;
  error.kind = ErrorKind::kStatus;
  error.status = status;
  // The highest bound is tested first, so 503 reads "server error", 404 "client error" and 302
  // plain "status".
  const char* range = status >= 500 ? "server error" : status >= 400 ? "client error" : "status";
  error.message = "HTTP " + std::string(range) + " (" + std::to_string(status) + ") for url (" +
                  std::string(url) + ")";
  error.url = std::string(url);
  return error;
}

std::string error_text_with_causes(const Error& error) {
  std::string text = error.message;
  for (const std::string& cause : error.causes) text.append(" <- ").append(cause);
  return text;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kRedirect:
      return "redirect";
    case ErrorKind::kBody:
      return "body";
    case ErrorKind::kStatus:
      return "status";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kOther:
      return "other";
  }
  // Reached only by a value outside the enumerators; with no default label above, a compiler can
  // warn about a kind left out.
  return "other";
}

}  // namespace tessary::net::http
