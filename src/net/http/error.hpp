#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::net::http {

enum class ErrorKind {
  kConnect,    // no connection could be made (refused, unreachable, name not resolved)
  kTimeout,    // see Error::timeout for which limit
  kTls,        // handshake or certificate verification failed
  kRedirect,   // a redirect could not be followed (too many, refused by the policy, bad target)
  kBody,       // the request or response body failed after the response head had arrived
  kStatus,     // made by a caller from a status reply; carries Error::status
  kCancelled,  // the client shut down or the response was dropped (a cancelled wait throws)
  kOther,      // anything else, e.g. the connection dropped before the response head
};

enum class TimeoutPhase { kConnect, kRead, kOverall };

struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::optional<TimeoutPhase> timeout{};  // set when kind is kTimeout
  std::optional<int> status{};            // set when kind is kStatus
  std::string message{};  // the display text, e.g. "error sending request for url (…)"
  std::vector<std::string> causes{};  // outermost first; the transport's own text comes first
  std::string url{};
  bool too_large = false;  // read_all: the body is larger than the limit it was given

  // The display text.
  const std::string& display() const { return message; }

  // An error for a status reply the caller does not accept.
  static Error from_status(int status, std::string_view url);
};

std::string_view error_kind_name(ErrorKind kind);

}  // namespace tessary::net::http
