/*
 * Issues file tokens, routes cancels to jobs, and empties the shared tables at a sign-out. A
 * caller reads signout_generation before its work and passes it to upload_token_issue, which
 * compares it again under the tokens lock. uploads_cancel_all raises that number before it clears
 * the tokens, so a token from before the sign-out is either refused or cleared.
 */
#include "uploads/upload_manager.hpp"

#include <chrono>
#include <utility>

#include "crypto/random.hpp"
#include "uploads/upload_job.hpp"

namespace tessary::uploads {

UploadManager::UploadManager(async::Clock& clock, platform::PowerPort& power)
    : clock_(clock), power_(power) {
  drop.drop_token = crypto::random_hex_token_16();
}

// Defined here because the header only forward-declares AwakeChannelSender, and destroying the
// unique_ptr to it needs the full type from upload_job.hpp.
UploadManager::~UploadManager() = default;

std::expected<IssuedToken, std::string> upload_token_issue(UploadManager& manager,
                                                           const std::string& path,
                                                           std::uint64_t generation_snapshot,
                                                           const ResolvedPathCheck& check) {
  // The file system work, the caller's check and the random draw all come before the lock, so a
  // slow disk does not hold up other users of the token table.
  auto file = require_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (check) {
    if (auto refused = check(file->path)) return std::unexpected(std::move(*refused));
  }
  crypto::Bytes<16> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn) {
    return std::unexpected(std::string(drawn.error().what));
  }
  IssuedToken issued{crypto::hex_encode(bytes),
                     FileTokenEntry{std::move(file->path), file->size, file->last_write}};
  const std::lock_guard lock(manager.tokens_mutex);
  // Must be read under tokens_mutex: an insert that still sees the old number is then bound to
  // come before the sign-out's clear.
  if (manager.signout_generation.load() != generation_snapshot) {
    return std::unexpected(std::string("handed over before a sign-out"));
  }
  manager.tokens.insert_or_assign(issued.token, issued.entry);
  return issued;
}

void uploads_cancel(UploadManager& manager, const std::string& job_id) {
  {
    const std::lock_guard lock(manager.jobs_mutex);
    if (auto found = manager.running_jobs.find(job_id); found != manager.running_jobs.end()) {
      found->second.cancel();
      return;
    }
  }
  const auto now = manager.clock().steady_now();
  const std::lock_guard lock(manager.early_cancels_mutex);
  // A cancel stored at 0 s is dropped by a miss at 5 s, as 5 >= 5. This keeps ids that never start
  // from piling up.
  std::erase_if(manager.early_cancels,
                [&](const auto& item) { return now - item.second >= kEarlyCancelLifetime; });
  manager.early_cancels.insert_or_assign(job_id, now);
}

boost::asio::awaitable<std::string> uploads_cancel_all(UploadManager& manager,
                                                       SetUploadRoots& roots, bool forget_folders) {
  std::string token = crypto::random_hex_token_16();
  {
    // Dropping the waiting senders ends every waiting take.
    std::unordered_map<std::string, PendingDrop> drops;
    {
      const std::lock_guard lock(manager.drop_mutex);
      manager.signout_generation.fetch_add(1);
      manager.drop.drop_token = token;
      drops.swap(manager.drop.pending_drops);
      manager.drop.pending_native_drop.reset();
    }
  }
  {
    const std::lock_guard lock(manager.jobs_mutex);
    // Only signals; the entries stay until each job's guard goes, so the ids remain taken
    // meanwhile.
    for (auto& [id, signal] : manager.running_jobs) signal.cancel();
  }
  {
    // Dropping the senders ends every wait for a piece.
    std::map<std::pair<std::string, std::uint64_t>, PieceSender> pieces;
    {
      const std::lock_guard lock(manager.pieces_mutex);
      pieces.swap(manager.pending_pieces);
    }
  }
  {
    const std::lock_guard lock(manager.tokens_mutex);
    manager.tokens.clear();
  }
  if (forget_folders) {
    // The one lock here that may suspend the coroutine. The std::mutex blocks above have all ended
    // by now, as such a mutex must be unlocked on the thread that locked it.
    auto guard = co_await roots.mutex.lock();
    roots.roots.clear();
  }
  co_return token;
}

void uploads_kick(UploadManager& manager) { manager.retry_wake.notify_all(); }

}  // namespace tessary::uploads
