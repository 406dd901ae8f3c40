#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "shell/payload.hpp"

namespace tessary::uploads {

namespace detail {
struct PieceSlot {
  std::mutex mutex;
  std::optional<shell::Bytes> piece;  // under mutex
};
}  // namespace detail

// One-shot channel carrying one piece of file bytes from the feed command to the waiting job.
// Dropping the sender without sending closes the channel.
class PieceSender {
 public:
  PieceSender(std::shared_ptr<detail::PieceSlot> slot, async::CancelSender wake)
      : slot_(std::move(slot)), wake_(std::move(wake)) {}

  // Hands the piece over; dropped when the receiver is gone already.
  void send(shell::Bytes piece) && {
    {
      const std::lock_guard lock(slot_->mutex);
      slot_->piece = std::move(piece);
    }
    wake_.cancel();
  }

 private:
  std::shared_ptr<detail::PieceSlot> slot_;
  async::CancelSender wake_;  // fired by a send or by the sender's end
};

class PieceReceiver {
 public:
  PieceReceiver(std::shared_ptr<detail::PieceSlot> slot, async::CancelReceiver wake)
      : slot_(std::move(slot)), wake_(std::move(wake)) {}

  // Completes once the piece came or the sender is gone; cancellable per operation.
  boost::asio::awaitable<void> wait() const { return wake_.wait(); }
  // The piece, or none when the sender went without sending.
  std::optional<shell::Bytes> take() {
    const std::lock_guard lock(slot_->mutex);
    return std::exchange(slot_->piece, std::nullopt);
  }

 private:
  std::shared_ptr<detail::PieceSlot> slot_;
  async::CancelReceiver wake_;
};

inline std::pair<PieceSender, PieceReceiver> make_piece_channel() {
  auto slot = std::make_shared<detail::PieceSlot>();
  auto [sender, receiver] = async::make_cancel_signal();
  return {PieceSender(slot, std::move(sender)), PieceReceiver(slot, std::move(receiver))};
}

}  // namespace tessary::uploads
