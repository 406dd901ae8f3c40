#pragma once

// The layer between the WebSocket stream and its transport (TCP, or TLS over TCP). The library
// writes through it; it lets the client put a close frame of its own between two of the
// library's frames and keep reading afterwards (the library's own close reads and throws away
// every message up to the peer's close), notes the close code of the close frames the library
// sends, and wipes the upgrade request's header values once the request has gone out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "base/zeroize.hpp"

namespace tessary::net::websocket::detail {

// Follows the frames of one direction, byte by byte as they are written, to know where a frame
// ends and which code a close frame carries.
class FrameTracker {
 public:
  void consume(const unsigned char* data, std::size_t size);
  bool at_boundary() const { return head_size_ == 0 && payload_left_ == 0; }
  // The code of the last close frame that carried one.
  std::optional<std::uint16_t> last_close_code() const { return last_close_code_; }

 private:
  void head_complete();

  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::size_t head_needed_ = 2;
  std::uint64_t payload_left_ = 0;
  bool in_close_ = false;
  std::size_t close_seen_ = 0;  // payload bytes of the current close frame seen so far
  std::array<unsigned char, 4> mask_{};
  std::array<unsigned char, 2> code_{};
  std::optional<std::uint16_t> last_close_code_;
};

template <class Inner>
class FrameGate {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit FrameGate(Args&&... args)
      : inner_(std::forward<Args>(args)...),
        idle_(inner_.get_executor(), boost::asio::steady_timer::time_point::max()),
        own_done_(inner_.get_executor(), boost::asio::steady_timer::time_point::max()) {}
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  // The upgrade request is being built: what it writes is copied into one buffer of the gate's
  // (wiped after each write), and `value` is wiped in place once the request has gone out or
  // failed. The memory must stay valid until then or until forget_request_values().
  void wipe_after_request(std::span<char> value) { request_values_.push_back(value); }
  // The upgrade is over and its request object gone (what was left to wipe is forgotten): from
  // now on frames are followed.
  void upgraded() {
    request_values_.clear();
    upgraded_ = true;
  }
  // The upgrade failed and its request object is gone: nothing left to wipe.
  void forget_request_values() { request_values_.clear(); }

  // No write of the library is under way or half done: a frame of our own fits in here.
  bool between_frames() const { return !writing_ && frames_.at_boundary(); }
  // Completes when between_frames() may have become true.
  template <class Token>
  auto async_wait_between_frames(Token&& token) {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
    return idle_.async_wait(std::forward<Token>(token));
  }
  // A frame of the caller's own goes out (call when between_frames()): until end_own_frame() the
  // library's writes wait, so that a pong never lands inside it.
  void begin_own_frame() {
    writing_ = true;
    own_frame_ = true;
  }
  void end_own_frame() {
    writing_ = false;
    own_frame_ = false;
    own_done_.cancel();
    if (between_frames()) idle_.cancel();
  }
  // From now on the library's writes are dropped (reported as written): our close frame went
  // out, and nothing may follow it.
  void drop_writes() { dropping_ = true; }
  std::optional<std::uint16_t> last_close_code_sent() const { return frames_.last_close_code(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The library reads only once its upgrade request has been written.
    if (!upgraded_) wipe_request_values();
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{this, buffers}, token, inner_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    FrameGate* gate;
    Buffers buffers;
    enum class Step { kStart, kDropped, kWritten } step = Step::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::kStart:
          if (gate->own_frame_) {
            gate->own_done_.expires_at(boost::asio::steady_timer::time_point::max());
            gate->own_done_.async_wait(std::move(self));
            return;
          }
          if (gate->dropping_) {
            gate->follow(buffers, boost::asio::buffer_size(buffers));
            step = Step::kDropped;
            boost::asio::post(gate->inner_.get_executor(), std::move(self));
            return;
          }
          step = Step::kWritten;
          gate->writing_ = true;
          if (!gate->upgraded_) {
            gate->staged_.resize(boost::asio::buffer_size(buffers));
            boost::asio::buffer_copy(boost::asio::buffer(gate->staged_), buffers);
            gate->inner_.async_write_some(boost::asio::buffer(gate->staged_), std::move(self));
            return;
          }
          gate->inner_.async_write_some(buffers, std::move(self));
          return;
        case Step::kDropped:
          self.complete({}, boost::asio::buffer_size(buffers));
          return;
        case Step::kWritten:
          gate->writing_ = false;
          if (!gate->upgraded_) {
            secure_zero(gate->staged_.data(), gate->staged_.size());
            if (ec) gate->wipe_request_values();
          } else {
            gate->follow(buffers, n);
          }
          if (gate->between_frames()) gate->idle_.cancel();
          self.complete(ec, n);
          return;
      }
    }
  };

  // Feeds the first `n` bytes of `buffers` to the tracker once the upgrade is over.
  template <class Buffers>
  void follow(const Buffers& buffers, std::size_t n) {
    if (!upgraded_) return;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t take = std::min(n, piece.size());
      frames_.consume(static_cast<const unsigned char*>(piece.data()), take);
      n -= take;
    }
  }

  void wipe_request_values() {
    for (const std::span<char> value : request_values_) secure_zero(value.data(), value.size());
    request_values_.clear();
  }

  Inner inner_;
  boost::asio::steady_timer idle_;
  boost::asio::steady_timer own_done_;  // cancelled when a frame of the caller's own is out
  FrameTracker frames_;
  std::vector<std::span<char>> request_values_;
  std::string staged_;  // the upgrade request's bytes on their way out
  bool upgraded_ = false;
  bool writing_ = false;
  bool dropping_ = false;
  bool own_frame_ = false;
};

// Closing the connection tears down the transport beneath the gate.
template <class Inner>
void teardown(boost::beast::role_type role, FrameGate<Inner>& gate, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

template <class Inner, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameGate<Inner>& gate,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tessary::net::websocket::detail
