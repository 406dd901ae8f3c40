#pragma once

#include <string>

#include "net/http/error.hpp"

namespace tessary::net::http {

// The error's display text followed by each of its causes, each after " <- ": what a person is
// shown of a failed request.
std::string error_text_with_causes(const Error& error);

}  // namespace tessary::net::http
