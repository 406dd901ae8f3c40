#pragma once

// A dynamic buffer over a byte vector for the WebSocket library's reads: a message lands in
// the vector itself, so whoever takes the message takes the vector and nothing is copied. The
// vector is grown ahead of the reads (each byte zeroed once, by the growth) and trimmed to what
// was read at the end. A message arrives in frames whose sizes only add up at its end: room
// reserved beforehand (say, the size of the connection's last message) saves moving what was
// read into larger storage as it grows. (Asio's own buffer over a vector trims the vector at
// each commit, so the room for every piece the socket gives is zeroed again.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace tessary::net::websocket::detail {

class BytesBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // Starts empty: what `bytes` held is dropped, its capacity kept.
  explicit BytesBuffer(std::vector<std::uint8_t>& bytes) : bytes_(bytes) { bytes_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return bytes_.max_size(); }
  std::size_t capacity() const { return bytes_.size(); }
  const_buffers_type data() const { return {bytes_.data(), size_}; }

  // Room for `n` bytes after what was committed, valid until the next prepare.
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("BytesBuffer too long");
    // The vector only grows (its own growth doubles what it holds), so each byte is zeroed once.
    if (bytes_.size() - size_ < n) bytes_.resize(size_ + n);
    return {bytes_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, bytes_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(n),
              bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.begin());
    size_ -= n;
  }

  // Leaves the vector holding exactly what was committed, its spare room given back when that
  // is more than what it holds.
  void trim() {
    bytes_.resize(size_);
    if (bytes_.capacity() / 2 > size_) bytes_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::size_t size_ = 0;
};

}  // namespace tessary::net::websocket::detail
