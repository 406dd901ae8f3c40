#pragma once

#include "base/json/read_error.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http/error.hpp"

namespace tessary::gateway {

// A failure of the HTTP client: http with the error's status and its display text as the body
// when it was made from a status reply, otherwise network with the display text.
GatewayError command_error_from_request_error(const net::http::Error& error);

// serialization with the reader's text, position included (" at line L column C").
GatewayError command_error_serialization(const json::ReadError& error);

}  // namespace tessary::gateway
