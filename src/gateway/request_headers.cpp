/*
 * Adds headers and JSON bodies to outgoing requests and works out the value that tells how long
 * ago the page was last seen. The request functions take the request by value and return it, so
 * calls can be chained by moving it along. Headers are appended without looking for duplicates;
 * only the JSON body function checks first.
 */
#include "gateway/request_headers.hpp"

#include <utility>

#include "base/json/writer.hpp"
#include "base/ui_last_seen.hpp"
#include "base/unix_time.hpp"
#include "net/http/header.hpp"

namespace tessary::gateway {
std::string ui_age_header_value() { return ui_age_header_value_at(unix_time_secs()); }

std::string ui_age_header_value_at(std::uint64_t now_secs) {
  // Loaded once, so the test for zero and the subtraction use the same reading even if the page
  // reports in between.
  const std::uint64_t reported = ui_last_seen_secs().load();
  if (reported == 0) return "never";
  // Both numbers are unsigned, so a clock behind the report would wrap to a huge age. With a
  // report at 100, a reading of 105 gives "5" and one of 97 gives "0".
  return std::to_string(now_secs > reported ? now_secs - reported : 0);
}

net::http::Request bearer_auth_apply(net::http::Request request, std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  request.headers.push_back({"authorization", std::move(value), true});
  return request;
}

net::http::Request request_header_set(net::http::Request request, std::string_view name,
                                      std::string_view value) {
  return request_header_sensitive_set(std::move(request), name, value, false);
}

net::http::Request request_header_owned_set(net::http::Request request, std::string_view name,
                                            std::string value) {
  request.headers.push_back({std::string(name), std::move(value), false});
  return request;
}

net::http::Request request_header_sensitive_set(net::http::Request request, std::string_view name,
                                                std::string_view value, bool sensitive) {
  request.headers.push_back({std::string(name), std::string(value), sensitive});
  return request;
}

net::http::Request json_body_set(net::http::Request request, const json::Value& value) {
  // A content type set earlier wins, whatever the case of its name; adding a second one would
  // leave the request with two.
  bool typed = false;
  for (const auto& header : request.headers) {
    typed = typed || net::http::same_header_name(header.name, "content-type");
  }
  if (!typed) request = request_header_set(std::move(request), "content-type", "application/json");
  request.body = json::to_json(value);
  return request;
}

}  // namespace tessary::gateway
