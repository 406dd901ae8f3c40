#pragma once

#include <string>

namespace tessary::net::http {

// "{code} {reason phrase}" for the status codes of RFC 9110 and 429; the number alone otherwise.
std::string status_text(int status);

}  // namespace tessary::net::http
