/*
 * Fetches file bytes from the web view by matching two coroutines through the manager's
 * pending_pieces map. The waiting side registers a sender under (job id, sequence number), emits a
 * need event and sleeps. The feed command looks up that key, takes the sender out and sends the
 * bytes through it. Both sides touch the map only under pieces_mutex, and neither holds it while
 * waiting or sending.
 */
#include "uploads/byte_feed.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "base/async/deadline.hpp"
#include "base/async/wait_any.hpp"
#include "gateway/upload.hpp"

namespace tessary::uploads {

namespace {

gateway::GatewayError not_handed_over() {
  return gateway::GatewayError::invalid_argument("the webview did not hand over the file's bytes");
}

}  // namespace

boost::asio::awaitable<std::expected<shell::Bytes, gateway::GatewayError>> webview_bytes_await(
    const WebviewJob& job, std::uint64_t offset, std::uint64_t length) {
  UploadManager& manager = *job.manager;
  shell::Bytes buffer;
  buffer.reserve(length);
  const std::uint64_t end = offset + length;
  async::Deadline piece_due(manager.clock());
  // A 20 MiB range goes out as pieces of 8, 8 and 4 MiB; a zero length skips the loop and returns
  // an empty buffer.
  for (std::uint64_t pos = offset; pos < end;) {
    const std::uint64_t piece = std::min(end - pos, kWebviewPieceBytes);
    const std::uint64_t seq = manager.piece_counter.fetch_add(1);
    auto key = std::make_pair(job.job_id, seq);
    auto [sender, receiver] = make_piece_channel();
    {
      const std::lock_guard lock(manager.pieces_mutex);
      // Registered before the event goes out, since the answer may come at once and must find its
      // sender.
      manager.pending_pieces.insert_or_assign(key, std::move(sender));
    }
    const UploadProgressEvent need = NeedEvent{seq, pos, piece};
    if (job.events) job.events(need);

    piece_due.arm(manager.clock().steady_now() + job.policy.piece_deadline);
    // The result is the position of the wait that finished: 0 the piece, 1 the deadline, 2 the
    // cancel.
    const std::size_t arrived = co_await async::wait_any(
        receiver.when_ready(), piece_due.when_reached(), job.cancel.when_cancelled());
    {
      const std::lock_guard lock(manager.pieces_mutex);
      // A fed piece has already left the map, so this matters for the other endings: a late feed
      // then finds nothing.
      manager.pending_pieces.erase(key);
    }
    if (arrived == 2) co_return std::unexpected(cancelled_error());
    if (arrived == 1) co_return std::unexpected(not_handed_over());
    auto bytes = receiver.take();
    // Ready without bytes means that the sender went away unused.
    if (!bytes) co_return std::unexpected(not_handed_over());
    if (bytes->size() != piece) {
      co_return std::unexpected(gateway::GatewayError::invalid_argument(
          fmt::format("a piece of {} bytes, wanted {}", bytes->size(), piece)));
    }
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
    pos += piece;
  }
  co_return buffer;
}

boost::asio::awaitable<shell::Outcome> uploads_feed(shell::Payload body, shell::Headers headers,
                                                    std::shared_ptr<UploadManager> mgr) {
  auto upload = gateway::upload_decode<FeedMeta>(body, headers);
  if (!upload) co_return std::unexpected(gateway::gateway_error_serialize(upload.error()));
  std::optional<PieceSender> sender;
  {
    const std::lock_guard lock(mgr->pieces_mutex);
    auto found = mgr->pending_pieces.find(std::make_pair(upload->meta.job_id, upload->meta.seq));
    if (found != mgr->pending_pieces.end()) {
      // Taking the sender out under the lock lets a piece be fed only once.
      sender.emplace(std::move(found->second));
      mgr->pending_pieces.erase(found);
    }
  }
  if (!sender) {
    co_return std::unexpected(gateway::gateway_error_serialize(
        gateway::GatewayError::invalid_argument("no upload is waiting for that piece")));
  }
  std::move(*sender).send(std::move(upload->bytes));
  co_return shell::Answer::null();
}

}  // namespace tessary::uploads
