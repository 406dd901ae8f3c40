/*
 * Items go straight to the sink while nothing waits and, for frames, the window has room;
 * otherwise they join items_ until a credit, a state message, an overflow or a new connection
 * flushes them. The class runs no timer: its owner compares the time with credit_due() and calls
 * credit().
 */
#include "computer_browser_ws/browser_frame_queue.hpp"

#include <chrono>
#include <utility>

namespace tessary::computer_browser_ws {

using namespace std::chrono_literals;

std::string browser_message(std::string_view type) {
  std::string out = R"({"type":")";
  out += type;
  out += R"(","data":null})";
  return out;
}

BrowserFrameQueue::BrowserFrameQueue(Sink sink, async::Clock::SteadyTime now)
    : sink_(std::move(sink)), last_credit_(now) {}

async::Clock::SteadyTime BrowserFrameQueue::credit_due() const { return last_credit_ + 1s; }

bool BrowserFrameQueue::send(BrowserFrameItem item) { return sink_(std::move(item)); }

bool BrowserFrameQueue::flush() {
  std::deque<BrowserFrameItem> taken;
  // The queue is emptied before sending, so after a failed send the remaining items are gone and
  // their frames stay counted in flight.
  taken.swap(items_);
  for (const BrowserFrameItem& item : taken) {
    if (item.raw) ++in_flight_;
  }
  for (BrowserFrameItem& item : taken) {
    if (!send(std::move(item))) return false;
  }
  return true;
}

bool BrowserFrameQueue::flush_for_connect() {
  std::deque<BrowserFrameItem> taken;
  taken.swap(items_);
  // Unlike in flush(), the frames sent below are not counted, so the window starts fully open.
  in_flight_ = 0;
  for (BrowserFrameItem& item : taken) {
    if (!send(std::move(item))) return false;
  }
  return true;
}

bool BrowserFrameQueue::append(BrowserFrameItem item, async::Clock::SteadyTime now) {
  // Only the first waiting item restarts the one-second wait; later ones do not postpone it.
  if (items_.empty()) last_credit_ = now;
  items_.push_back(std::move(item));
  if (items_.size() > kMaxItems) return flush();
  return true;
}

bool BrowserFrameQueue::push_frame(shell::Bytes bytes, async::Clock::SteadyTime now) {
  // The empty check keeps order: a frame must not overtake waiting messages even when the window
  // has room.
  if (items_.empty() && in_flight_ < kWindow) {
    ++in_flight_;
    return send(BrowserFrameItem{true, {}, std::move(bytes)});
  }
  // Replacing in place keeps the order and leaves at most one raw frame waiting.
  for (BrowserFrameItem& waiting : items_) {
    if (waiting.raw) waiting = BrowserFrameItem{false, browser_message("jpeg_skipped"), {}};
  }
  return append(BrowserFrameItem{true, {}, std::move(bytes)}, now);
}

bool BrowserFrameQueue::push_json(std::string json_text, bool state_message,
                                  async::Clock::SteadyTime now) {
  if (items_.empty()) return send(BrowserFrameItem{false, std::move(json_text), {}});
  if (state_message) {
    if (!flush()) return false;
    return send(BrowserFrameItem{false, std::move(json_text), {}});
  }
  return append(BrowserFrameItem{false, std::move(json_text), {}}, now);
}

bool BrowserFrameQueue::credit(std::uint32_t count, async::Clock::SteadyTime now) {
  last_credit_ = now;
  // Stops at 0 instead of wrapping below it. With 3 in flight, a credit of 1 leaves 2, which still
  // fills the window, so nothing is flushed.
  in_flight_ = count >= in_flight_ ? 0 : in_flight_ - count;
  if (in_flight_ < kWindow) return flush();
  return true;
}

}  // namespace tessary::computer_browser_ws
