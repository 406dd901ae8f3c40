#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/async/wait_any.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/response.hpp"

namespace tessary::doc_cache {

// The failure of one fetch; `retryable` failures are tried again after a pause.
struct FetchError {
  std::string message;
  bool retryable = false;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// Where a document's bytes come from: its request path and the gateway's two slots, read afresh
// by every request.
struct RequestSource {
  std::string key;
  gateway::SharedRw<std::optional<gateway::GatewayEndpoints>> endpoints;
  gateway::SharedRw<std::optional<std::string>> token;
};

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// "bytes {first}-{last}/{total}" with first <= last < total; white space around each part is
// allowed. Anything else (a total of '*' included) is none.
std::optional<ContentRange> parse_content_range(std::string_view value);

// An answer to a ranged request whose body is still to be read.
struct RangeAnswer {
  net::http::Response response;
  std::uint64_t total = 0;
};

// How long the answer's head may take, and each piece of its body.
inline constexpr std::chrono::seconds kHeadLimit{30};
inline constexpr std::chrono::seconds kPieceLimit{20};

// One GET of the bytes [begin, end) on the api endpoint's stream client. A 206 must carry a
// Content-Range that starts at `begin`, ends at end - 1 (or at the document's end when
// `expected` is none) and names `expected` as the total when given. The first request of a
// document (begin 0, no `expected`) answered 416 with "bytes */0" gives total 0: an empty
// document. Must run on a strand.
boost::asio::awaitable<std::expected<RangeAnswer, FetchError>> doc_range_request(
    const RequestSource& source, std::uint64_t begin, std::uint64_t end,
    std::optional<std::uint64_t> expected, async::Clock& clock);

// One stall deadline for the whole body of an answer, re-armed as it is read rather than a timer
// per piece: each wait for more bytes must end within kPieceLimit; the time the reader spends on
// what came (writing it) is not counted. Used from one strand.
class StallDeadline {
 public:
  explicit StallDeadline(async::Clock& clock) : clock_(clock), deadline_(clock) {}

  // A wait for the network starts now.
  void waiting() { deadline_.arm(clock_.steady_now() + kPieceLimit); }
  // The reader works on what came: no deadline until the next wait.
  void idle() { deadline_.disarm(); }
  // Completes once a wait has lasted kPieceLimit.
  async::Wait expiry() { return deadline_.when_reached(); }

 private:
  async::Clock& clock_;
  async::Deadline deadline_;
};

// Appends the next body bytes, at most `room` (above 0), to `sink`, counting the wait against
// `deadline`: their count, 0 at the end of the body. Must run on a strand.
boost::asio::awaitable<std::expected<std::size_t, FetchError>> next_body_bytes(
    net::http::Response& response, StallDeadline& deadline, std::string& sink, std::size_t room);

// Runs `reading` (which reads with next_body_bytes on `deadline`) to its end, or until the
// deadline passes: then it is cancelled and the answer is "stalled". Must run on a strand.
boost::asio::awaitable<std::expected<void, FetchError>> read_before_stall(
    StallDeadline& deadline, boost::asio::awaitable<std::expected<void, FetchError>> reading);

// Draws a whole number uniformly from [0, max].
using RandomSource = std::function<std::uint64_t(std::uint64_t max)>;
// A RandomSource over a generator seeded from the system.
RandomSource default_random_source();

// The pause before retry `n` (from 1): uniform in [0, min(300 * 2^min(n, 16), 10000)] ms.
std::chrono::milliseconds fetch_retry_delay(std::uint32_t n, const RandomSource& random);

}  // namespace tessary::doc_cache
