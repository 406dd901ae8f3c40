#include "gateway/command_error.hpp"

#include "net/http/error_text.hpp"

namespace tessary::gateway {

GatewayError command_error_from_request_error(const net::http::Error& error) {
  if (error.status && *error.status >= 0 && *error.status <= 0xFFFF) {
    return GatewayError::http(static_cast<std::uint16_t>(*error.status), error.display());
  }
  // The transport's causes (refused, TLS, time limit, bad header) say what went wrong; the
  // display text alone only names the URL.
  return GatewayError::network(net::http::error_text_with_causes(error));
}

GatewayError command_error_serialization(const json::ReadError& error) {
  return GatewayError::serialization(error.to_string());
}

}  // namespace tessary::gateway
