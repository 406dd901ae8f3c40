#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "net/http/request.hpp"
#include "uploads/send/stall_policy.hpp"

namespace tessary::uploads::send {

// Shared by the body stream that feeds the HTTP client and the stall watch of one request.
class SendProgress {
 public:
  // The last piece time starts now. `clock` outlives the record.
  explicit SendProgress(async::Clock& clock);

  // The client took a piece of `length` bytes: counted first, then the time is set.
  void piece_taken(std::uint64_t length);

  std::uint64_t bytes_handed_over() const { return bytes_.load(); }
  async::Clock::Duration since_last_piece() const;
  async::Clock& clock() const { return clock_; }

 private:
  async::Clock& clock_;
  std::atomic<std::uint64_t> bytes_{0};
  mutable std::mutex mutex_;
  async::Clock::SteadyTime last_piece_;  // under mutex_
};

// The body cut into pieces of `piece_size` bytes (the last one shorter, none for an empty body),
// lent to the client one at a time straight from `body`: a piece counts once the client asks
// for it, so progress follows the connection's pace. Sent with its length as Content-Length.
net::http::StreamedBody piece_stream(std::shared_ptr<const std::vector<std::uint8_t>> body,
                                     std::shared_ptr<SendProgress> progress,
                                     std::uint64_t piece_size);

// One tick of the stall watch: the shorter window over 4, at least 10 ms.
async::Clock::Duration stall_watch_tick(const StallPolicy& policy);

// Completes only when the upload has stalled: fewer than `total` bytes handed over and no piece
// for more than the progress window, or all of them handed over and no answer head for more
// than the answer-head window after the last piece. Wakes once per tick.
boost::asio::awaitable<void> stall_watch(std::shared_ptr<SendProgress> progress,
                                         std::uint64_t total, StallPolicy policy);

}  // namespace tessary::uploads::send
