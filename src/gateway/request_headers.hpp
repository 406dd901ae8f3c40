#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "net/http/request.hpp"

namespace tessary::gateway {

// The header operations of every request to the service. None fails at once: a bad name or value
// stays in the request and sending it fails with the client's builder error.

// "x-tessary-ui-age": "never" before the page's first sign of life, otherwise the whole seconds
// since it (0 when the clock has gone back).
std::string ui_age_header_value();
// The same against a given clock reading, in whole Unix seconds.
std::string ui_age_header_value_at(std::uint64_t now_secs);

// Appends "authorization: Bearer {token}", marked sensitive.
net::http::Request bearer_auth_apply(net::http::Request request, std::string_view token);

// Appends the header; an existing one of the same name stays before it.
net::http::Request request_header_set(net::http::Request request, std::string_view name,
                                      std::string_view value);
net::http::Request request_header_owned_set(net::http::Request request, std::string_view name,
                                            std::string value);
// The same, the value marked sensitive when `sensitive` is set.
net::http::Request request_header_sensitive_set(net::http::Request request, std::string_view name,
                                                std::string_view value, bool sensitive);

// Writes the value compactly as the body and adds "content-type: application/json" unless the
// request has a content type already.
net::http::Request json_body_set(net::http::Request request, const json::Value& value);

}  // namespace tessary::gateway
