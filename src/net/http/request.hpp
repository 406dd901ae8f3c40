#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http/header.hpp"

namespace tessary::net::http {

// Yields the next piece of a request body, or an empty optional at the end. It is asked for a
// piece only once the previous one has been taken whole, so a watchdog in it sees the upload's
// progress. Runs on the client's strand.
using BodyProducer = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// The same with borrowed pieces, sent without a copy: a piece's bytes must stay valid and
// unchanged until the producer is asked again or the exchange ends.
using BorrowedBodyProducer =
    std::function<boost::asio::awaitable<std::optional<std::string_view>>()>;

struct StreamedBody {
  BodyProducer next{};
  std::optional<std::uint64_t> size{};   // sent as Content-Length when known, else chunked
  BorrowedBodyProducer next_borrowed{};  // when set, used in place of `next`
};

struct Request {
  std::string method = "GET";  // sent exactly as written
  std::string url{};
  std::vector<Header> headers{};  // after the profile's defaults; a name given here replaces them
  std::variant<std::monostate, std::string, StreamedBody> body{};
  // The whole body holds a secret: it is zeroed, capacity included, when the exchange ends.
  bool wipe_body = false;
  // Replaces the profile's overall limit; milliseconds::max() lifts it.
  std::optional<std::chrono::milliseconds> overall_limit{};
};

}  // namespace tessary::net::http
