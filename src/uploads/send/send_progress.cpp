/*
 * Tracks how an upload's body moves and detects when it has stopped. The stream made by
 * piece_stream records each piece on a shared SendProgress as the client asks for it, while
 * stall_watch wakes on the same clock and reads that record. The byte count decides which window
 * applies, and the age of the last piece decides whether it has run out.
 */
#include "uploads/send/send_progress.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/async/clock_sleep.hpp"

namespace tessary::uploads::send {

SendProgress::SendProgress(async::Clock& clock) : clock_(clock), last_piece_(clock.steady_now()) {}

void SendProgress::piece_taken(std::uint64_t length) {
  bytes_.fetch_add(length);
  const auto now = clock_.steady_now();
  const std::lock_guard lock(mutex_);
  last_piece_ = now;
}

async::Clock::Duration SendProgress::since_last_piece() const {
  const auto now = clock_.steady_now();
  const std::lock_guard lock(mutex_);
  return now - last_piece_;
}

net::http::StreamedBody piece_stream(std::shared_ptr<const std::vector<std::uint8_t>> body,
                                     std::shared_ptr<SendProgress> progress,
                                     std::uint64_t piece_size) {
  net::http::StreamedBody stream;
  stream.size = body->size();
  auto offset = std::make_shared<std::uint64_t>(0);
  // The callable owns a reference to the body, which keeps the lent views valid while it lives.
  // The offset is shared, so a copy of the callable goes on from the same place.
  stream.next_borrowed = [body, progress = std::move(progress), piece_size,
                          offset]() -> boost::asio::awaitable<std::optional<std::string_view>> {
    if (*offset >= body->size()) co_return std::nullopt;
    const std::uint64_t length = std::min<std::uint64_t>(piece_size, body->size() - *offset);
    const std::string_view piece(reinterpret_cast<const char*>(body->data()) + *offset, length);
    *offset += length;
    progress->piece_taken(length);
    co_return piece;
  };
  return stream;
}

async::Clock::Duration stall_watch_tick(const StallPolicy& policy) {
  constexpr async::Clock::Duration kShortest = std::chrono::milliseconds(10);
  // A quarter of the shorter window: 45 s and 300 s give 11.25 s, while 20 ms and 1 s give 5 ms,
  // which is raised to 10 ms.
  const async::Clock::Duration tick = std::chrono::duration_cast<async::Clock::Duration>(std::min(
                                          policy.progress_window, policy.answer_head_window)) /
                                      4;
  return std::max(tick, kShortest);
}

boost::asio::awaitable<void> stall_watch(std::shared_ptr<SendProgress> progress,
                                         std::uint64_t total, StallPolicy policy) {
  const auto tick = stall_watch_tick(policy);
  for (;;) {
    co_await async::sleep_for(progress->clock(), tick);
    const std::uint64_t handed_over = progress->bytes_handed_over();
    const auto age = progress->since_last_piece();
    // The age must exceed the window. With 45 s and a tick of 11.25 s, the fourth wake after the
    // last piece sees exactly 45 s and goes on; the fifth, at 56.25 s, ends the watch.
    if (handed_over < total && age > policy.progress_window) co_return;
    // An empty body starts in this case, with its age counted from the creation of the record.
    if (handed_over >= total && age > policy.answer_head_window) co_return;
  }
}

}  // namespace tessary::uploads::send
