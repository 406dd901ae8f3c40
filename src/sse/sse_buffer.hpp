#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "sse/sse_event.hpp"
#include "sse/sse_overflow.hpp"

namespace tessary::sse {

inline constexpr std::size_t kSseInitialCapacity = 8 * 1024;
// More buffered bytes than this without a complete event end the stream.
inline constexpr std::size_t kSseMaxPending = 64 * 1024 * 1024;
// After a burst above kSseShrinkHighWater, storage is cut down to the remainder once that is at
// most kSseShrinkRemaining, so one huge event does not pin its memory for the connection's life.
inline constexpr std::size_t kSseShrinkHighWater = 1024 * 1024;
inline constexpr std::size_t kSseShrinkRemaining = 64 * 1024;

class SseBuffer;

// An event, nullopt when more bytes are needed, or the overflow.
using SseNext = std::expected<std::optional<SseEvent>, SseOverflow>;

SseBuffer sse_buffer_new();
// Appends `chunk` (any length) and raises the high-water mark to the new size.
void sse_buffer_extend(SseBuffer& buf, std::string_view chunk);
// Takes the next complete event out of the buffer.
SseNext sse_event_next(SseBuffer& buf);

// The receive state of one connection. Consumed events advance a read offset; the live bytes are
// moved to the front only when the dead prefix is at least as long as they are, so each byte is
// moved O(1) times on average.
class SseBuffer {
 public:
  // A moved-from buffer is empty.
  SseBuffer(SseBuffer&& other) noexcept;
  SseBuffer& operator=(SseBuffer&& other) noexcept;

  // The buffered bytes not yet taken out as events.
  std::string_view bytes() const { return {storage_.data() + read_, storage_.size() - read_}; }
  std::size_t size() const { return storage_.size() - read_; }
  // Bytes of storage held, dead prefix included.
  std::size_t capacity() const { return storage_.capacity(); }
  // Offset into bytes() where the next terminator search starts.
  std::size_t scan_position() const { return scan_; }
  std::size_t high_water() const { return high_water_; }

 private:
  friend SseBuffer sse_buffer_new();
  friend void sse_buffer_extend(SseBuffer& buf, std::string_view chunk);
  friend SseNext sse_event_next(SseBuffer& buf);

  SseBuffer() = default;

  // Searches on from scan_ for the pending event's end, LF LF or LF CR LF: the offset of its
  // first LF with its length in `term_len`, or kNoTerminator while more bytes are needed (scan_
  // then stands where the search resumes: the end, or a LF whose next bytes are not here yet).
  // Notes the line feeds and any byte that is not ASCII on the way.
  std::size_t find_terminator(std::size_t& term_len);
  // Takes out the event whose terminator of `term_len` bytes starts at `at`.
  SseNext take_event(std::size_t at, std::size_t term_len);

  // The search passes over every line feed of the pending event; the first ones are kept so that
  // its lines need no second search.
  static constexpr std::size_t kTrackedLineFeeds = 16;

  std::vector<char> storage_;
  std::size_t read_ = 0;
  std::size_t scan_ = 0;
  std::size_t high_water_ = 0;
  std::array<std::size_t, kTrackedLineFeeds> line_feeds_{};
  std::size_t line_feed_count_ = 0;  // all passed over, kept or not
  bool non_ascii_ = false;           // a byte passed over is not ASCII
};

}  // namespace tessary::sse
