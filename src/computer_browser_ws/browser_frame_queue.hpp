#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/async/clock.hpp"
#include "shell/payload.hpp"

namespace tessary::computer_browser_ws {

// One message for the front end: a JSON message ({"type": ..., "data": ...}) or a raw frame.
struct BrowserFrameItem {
  bool raw = false;
  std::string json_text{};  // when not raw
  shell::Bytes bytes{};     // when raw: the image as the service sent it
};

// Flow control of the view's raw frames with a window of two: at most two frames run ahead of
// the front end's acknowledgements, and a newer frame replaces a waiting one, which leaves a
// "jpeg_skipped" message in its place. JSON messages keep their place behind waiting frames,
// except state messages, which flush the queue and go out at once. The queue never holds more
// than 256 items. Owned by one loop; not thread-safe.
class BrowserFrameQueue {
 public:
  // Delivers one item to the front end; false when the channel is gone. Every operation that
  // sends stops at the first failure and returns false.
  using Sink = std::function<bool(BrowserFrameItem)>;

  static constexpr std::uint32_t kWindow = 2;
  static constexpr std::size_t kMaxItems = 256;

  BrowserFrameQueue(Sink sink, async::Clock::SteadyTime now);

  bool push_frame(shell::Bytes bytes, async::Clock::SteadyTime now);
  // `json_text` is the whole {"type": "text", "data": ...} message.
  bool push_json(std::string json_text, bool state_message, async::Clock::SteadyTime now);
  // Credits `count` (at least 1) frames back to the window.
  bool credit(std::uint32_t count, async::Clock::SteadyTime now);
  // Sends every queued item in order, counting its raw frames as in flight.
  bool flush();
  // The start of a connection: in flight 0, then every queued item is sent.
  bool flush_for_connect();

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::uint32_t in_flight() const { return in_flight_; }
  // When the credit timer fires while the queue is not empty.
  async::Clock::SteadyTime credit_due() const;

 private:
  bool send(BrowserFrameItem item);
  bool append(BrowserFrameItem item, async::Clock::SteadyTime now);

  Sink sink_;
  std::deque<BrowserFrameItem> items_;
  std::uint32_t in_flight_ = 0;
  async::Clock::SteadyTime last_credit_;
};

// The texts of the view's own JSON messages.
std::string browser_message(std::string_view type);  // {"type": type, "data": null}

}  // namespace tessary::computer_browser_ws
