#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "crypto/bytes.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/channel.hpp"
#include "uploads/file_token.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

// A cancel that arrived this long or longer before its job started no longer applies.
inline constexpr std::chrono::seconds kEarlyCancelLifetime{5};

namespace detail {

// Dropping the sender ends the upload-awake thread (nothing is ever sent) and waits for it,
// so that no thread outlives the power port it calls.
class AwakeChannelSender {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable closed_changed;
    bool closed = false;
  };
  AwakeChannelSender(std::shared_ptr<State> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~AwakeChannelSender();
  AwakeChannelSender(const AwakeChannelSender&) = delete;
  AwakeChannelSender& operator=(const AwakeChannelSender&) = delete;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace detail

// Registers a job under its id while it lives; released in every outcome, a destroyed
// coroutine frame included.
class UploadJobGuard {
 public:
  UploadJobGuard(std::string job_id, std::shared_ptr<UploadManager> manager,
                 async::CancelReceiver cancel);
  ~UploadJobGuard();
  UploadJobGuard(UploadJobGuard&& other) noexcept = default;
  UploadJobGuard& operator=(UploadJobGuard&&) = delete;
  UploadJobGuard(const UploadJobGuard&) = delete;

  const std::string& job_id() const { return job_id_; }
  const async::CancelReceiver& cancel() const { return cancel_; }

 private:
  std::string job_id_;
  std::shared_ptr<UploadManager> manager_;
  async::CancelReceiver cancel_;
};

std::expected<UploadJobGuard, gateway::GatewayError> upload_job_start(
    std::shared_ptr<UploadManager> manager, const std::string& job_id);

std::expected<FileTokenEntry, gateway::GatewayError> upload_token_resolve(UploadManager& manager,
                                                                          const std::string& token);

// Opens a file for reading. The seam lets tests stand in for another program holding the
// file; the real one maps EBUSY to the sharing violation.
struct FileOpenResult {
  int fd = -1;
  bool sharing_violation = false;
  int error = 0;             // errno when fd < 0 and not a sharing violation
  bool not_regular = false;  // opened, but a FIFO, device, folder or socket: refused
};
using FileOpener = std::function<FileOpenResult(const std::string& path)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Never waits in open() and refuses anything but a regular file.
FileOpenResult file_open_for_read(const std::string& path);
gateway::GatewayError file_open_failure(const FileOpenResult& opened);
void thread_sleep(std::chrono::milliseconds duration);

// An open file descriptor, closed on destruction.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blocks: up to three opens 0.5 s apart while the file is held elsewhere; run it on the
// blocking pool.
std::expected<OpenFile, gateway::GatewayError> file_busy_check(
    const FileTokenEntry& entry, const FileOpener& opener = file_open_for_read,
    const Sleeper& sleeper = thread_sleep);

std::expected<void, gateway::GatewayError> file_changed_check(const FileTokenEntry& entry,
                                                              std::uint64_t length,
                                                              std::optional<FileTime> last_write);

struct ProgressEvent {
  std::uint64_t bytes = 0;
};
struct PartEvent {
  std::uint32_t part_number = 0;
  std::string etag;
};
struct NeedEvent {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};
struct AuthEvent {};
using UploadProgressEvent = std::variant<ProgressEvent, PartEvent, NeedEvent, AuthEvent>;

std::string upload_progress_write(const UploadProgressEvent& event);
// Failures to deliver are dropped; the job goes on.
void upload_event_send(const shell::Channel& channel, const UploadProgressEvent& event);

inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Shared by all the concurrent work of one job: the byte count changes by atomic adds, then
// progress_emit throttles the events.
// Where a job's events go: its channel in the app (see progress_reporter_new).
using UploadEventSink = std::function<void(const UploadProgressEvent&)>;

struct ProgressReporter {
  ProgressReporter(UploadEventSink sink, async::Clock& clock, std::uint64_t initial_bytes);

  UploadEventSink sink;
  async::Clock& clock;
  std::atomic<std::uint64_t> bytes;
  std::mutex last_sent_mutex;
  async::Clock::SteadyTime last_sent;  // under last_sent_mutex
};

std::unique_ptr<ProgressReporter> progress_reporter_new(shell::Channel channel, async::Clock& clock,
                                                        std::uint64_t initial_bytes);

// The first call sends at once; later ones only 250 ms after the last send, unless forced.
void progress_emit(ProgressReporter& reporter, bool forced);

gateway::GatewayError cancelled_error();

std::string sha256_digest_hex(const crypto::Bytes<32>& digest);

}  // namespace tessary::uploads
