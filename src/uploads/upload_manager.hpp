#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/one_shot.hpp"
#include "base/async/semaphore.hpp"
#include "platform/power.hpp"
#include "uploads/file_token.hpp"
#include "uploads/piece_channel.hpp"
#include "uploads/set_upload_roots.hpp"

namespace tessary::uploads {

namespace detail {
class AwakeChannelSender;
}

struct PendingNativeDrop {
  std::vector<std::string> paths;
  async::Clock::SteadyTime stored_at{};
};

// The answer for one drop: one element per dropped or claimed file, null where no token could
// be issued.
using DropList = std::vector<std::optional<PickedFile>>;

// A drop list that arrived before anybody asked for it.
struct ReadyDrop {
  DropList list;
  async::Clock::SteadyTime arrived{};
};
// drop id -> the waiting take, or the list that came first.
using PendingDrop = std::variant<async::OneShotSender<DropList>, ReadyDrop>;

struct DropState {
  std::string drop_token;
  std::optional<PendingNativeDrop> pending_native_drop;
  std::unordered_map<std::string, PendingDrop> pending_drops;
};

// The shared tables of the uploads area, one per process. Each table has its own mutex and no
// operation holds two of them at once. Long-running work keeps its own shared reference.
class UploadManager {
 public:
  // `clock` and `power` outlive the manager and every upload-awake thread.
  UploadManager(async::Clock& clock, platform::PowerPort& power);
  ~UploadManager();
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  async::Clock& clock() const { return clock_; }
  platform::PowerPort& power() const { return power_; }

  // Woken by the kick command and by a wake from sleep: back-off waits end at once.
  async::Notify retry_wake;
  // Woken by a wake from sleep only: requests in flight are sent again.
  async::Notify resume_wake;

  std::mutex jobs_mutex;
  std::unordered_map<std::string, async::CancelSender> running_jobs;

  std::mutex early_cancels_mutex;
  std::unordered_map<std::string, async::Clock::SteadyTime> early_cancels;

  std::mutex tokens_mutex;
  std::unordered_map<std::string, FileTokenEntry> tokens;

  // Pieces asked of the web view and not handed over yet: (jobId, seq) -> the waiting job.
  std::mutex pieces_mutex;
  std::map<std::pair<std::string, std::uint64_t>, PieceSender> pending_pieces;

  std::mutex drop_mutex;
  DropState drop;

  // Numbers the pieces asked of the web view across all jobs.
  std::atomic<std::uint64_t> piece_counter{1};

  async::AsyncSemaphore part_slots{4};
  async::AsyncSemaphore background_slots{3};
  async::AsyncSemaphore buffer_budget{100'663'296};

  std::atomic<std::uint64_t> keep_awake_count{0};
  std::mutex keep_awake_mutex;
  std::unique_ptr<detail::AwakeChannelSender> keep_awake_sender;  // under keep_awake_mutex

  // Raised by every sign-out hand-over.
  std::atomic<std::uint64_t> signout_generation{0};

 private:
  async::Clock& clock_;
  platform::PowerPort& power_;
};

// Judges the path a token is about to name (every link resolved): the refusal's text, or none.
using ResolvedPathCheck = std::function<std::optional<std::string>(const std::string& resolved)>;

// Issues a token for `path` unless a sign-out happened since `generation_snapshot` was read:
// "handed over before a sign-out", and nothing is stored. `check`, when given, judges the
// resolved path just before the token is stored, so a link swapped in after the caller's own
// checks is still caught.
std::expected<IssuedToken, std::string> upload_token_issue(UploadManager& manager,
                                                           const std::string& path,
                                                           std::uint64_t generation_snapshot,
                                                           const ResolvedPathCheck& check = {});

// Cancels a running job; for one not started yet, remembers the cancel (and first forgets
// every remembered cancel 5 whole seconds or older).
void uploads_cancel(UploadManager& manager, const std::string& job_id);

// The sign-out hand-over. Returns the new drop token (empty when the generator failed).
boost::asio::awaitable<std::string> uploads_cancel_all(UploadManager& manager,
                                                       SetUploadRoots& roots, bool forget_folders);

void uploads_kick(UploadManager& manager);

}  // namespace tessary::uploads
