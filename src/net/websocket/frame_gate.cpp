/*
 * Follows WebSocket frames through writes cut at any byte: heads are collected, payloads are
 * skipped by count, and all progress is kept in members between calls.
 */
#include "net/websocket/frame_gate.hpp"

namespace tessary::net::websocket::detail {

void FrameTracker::consume(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (payload_left_ > 0) {
      std::size_t take = size;
      if (payload_left_ < take) take = static_cast<std::size_t>(payload_left_);
      // Unmasks just the two code bytes, which may come in separate calls: 0x0F and 0xA1 give
      // 4001.
      for (std::size_t i = 0; in_close_ && i < take && close_seen_ < 2; ++i, ++close_seen_) {
        code_[close_seen_] = data[i] ^ mask_[close_seen_];
        if (close_seen_ == 1)
          last_close_code_ = static_cast<std::uint16_t>(code_[0] << 8 | code_[1]);
      }
      payload_left_ -= take;
      data += take;
      size -= take;
      continue;
    }
    head_[head_size_++] = *data++;
    --size;
    if (head_size_ == 2) {
      const unsigned length = head_[1] & 0x7F;
      // The largest head is 2 + 8 + 4 = 14 bytes, exactly what head_ holds.
      head_needed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (head_[1] & 0x80 ? 4 : 0);
    }
    if (head_size_ >= 2 && head_size_ == head_needed_) head_complete();
  }
}

void FrameTracker::head_complete() {
  const unsigned length = head_[1] & 0x7F;
  std::size_t at = 2;
  std::uint64_t payload = length;
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    payload = 0;
    for (std::size_t i = 0; i < bytes; ++i) payload = payload << 8 | head_[at + i];
    at += bytes;
  }
  mask_ = {};
  if (head_[1] & 0x80) {
    for (std::size_t i = 0; i < 4; ++i) mask_[i] = head_[at + i];
  }
  in_close_ = (head_[0] & 0x0F) == 0x8;
  close_seen_ = 0;
  payload_left_ = payload;
  // With no payload the frame ends here, and at_boundary() is true at once.
  head_size_ = 0;
  head_needed_ = 2;
}

}  // namespace tessary::net::websocket::detail
