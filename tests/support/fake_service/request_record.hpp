#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::test {

struct Header {
  std::string name{};
  std::string value{};
};

// What the fake service saw of one request.
struct RequestRecord {
  std::uint64_t connection_id = 0;  // equal ids: the requests shared one connection
  int route = -1;                   // index of the route that answered, -1 for the default 404
  std::string method{};             // exactly as sent, case kept
  std::string target{};             // raw request target
  std::vector<Header> headers{};    // in the order sent, names as sent
  std::uint64_t body_size = 0;      // body bytes read (after chunked decoding)
  std::string body_sha256{};        // lower-case hex digest of the bytes read
  std::string body{};               // the first bytes of the body, up to the capture limit
  bool body_complete = false;       // false when a script stopped reading the body
  std::chrono::steady_clock::time_point arrived{};                   // head parsed
  std::optional<std::chrono::steady_clock::time_point> completed{};  // reply finished or given up

  // The target without its query.
  std::string path() const;
  // The first value of the header, name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // How many times the header occurs, name compared without case.
  std::size_t header_count(std::string_view name) const;
};

}  // namespace tessary::test
