#pragma once

#include <utility>

#include "base/async/one_shot.hpp"
#include "shell/payload.hpp"

namespace tessary::uploads {

// Carries one piece of file bytes from the feed command to the waiting job.
using PieceSender = async::OneShotSender<shell::Bytes>;
using PieceReceiver = async::OneShotReceiver<shell::Bytes>;

inline std::pair<PieceSender, PieceReceiver> make_piece_channel() {
  return async::make_one_shot<shell::Bytes>();
}

}  // namespace tessary::uploads
