/*
 * Provides what upload jobs share: registration with a cancel signal, keeping the system awake,
 * opening and checking a token's file, and progress events. Starting a job uses up an early cancel
 * left for its id, enters the id among the running jobs and raises a count that keeps one
 * keep-awake thread alive from the first job to the last; the guard's destructor undoes the last
 * two. A token leads to an entry, and the opened file is compared with the size and time in it.
 * The manager's mutexes are taken one at a time, not nested.
 */
#include "uploads/upload_job.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/json/writer.hpp"
#include "uploads/file_range.hpp"

namespace tessary::uploads {

namespace detail {

// Sets the flag under the mutex, so the waiting thread cannot test it and then miss the
// notification. The join means that keep_awake_end has returned by the time the sender is gone.
AwakeChannelSender::~AwakeChannelSender() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->closed_changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace detail

namespace {

void keep_system_awake(platform::PowerPort& power,
                       std::shared_ptr<detail::AwakeChannelSender::State> state) {
  // Linux limits thread names to 15 characters; this one has 12.
  pthread_setname_np(pthread_self(), "upload-awake");
  power.keep_awake_begin();
  {
    std::unique_lock lock(state->mutex);
    // The predicate covers a close that came before the wait began as well as spurious wakeups.
    state->closed_changed.wait(lock, [&] { return state->closed; });
  }
  power.keep_awake_end();
}

}  // namespace

UploadJobGuard::UploadJobGuard(std::string job_id, std::shared_ptr<UploadManager> manager,
                               async::CancelReceiver cancel)
    : job_id_(std::move(job_id)), manager_(std::move(manager)), cancel_(std::move(cancel)) {}

UploadJobGuard::~UploadJobGuard() {
  // A guard whose manager was moved out has nothing to release; without this test the job would be
  // given back twice.
  if (!manager_) return;
  {
    const std::lock_guard lock(manager_->jobs_mutex);
    manager_->running_jobs.erase(job_id_);
  }
  // Declared outside the locked block so that it is destroyed after the mutex is released. Its
  // destructor joins a thread, and doing that under the lock would hold up other jobs that start
  // or end.
  std::unique_ptr<detail::AwakeChannelSender> sender;
  {
    const std::lock_guard lock(manager_->keep_awake_mutex);
    // fetch_sub returns the count before the change, so 1 means this was the last job; with two
    // jobs running it returns 2 and the thread stays.
    if (manager_->keep_awake_count.fetch_sub(1) == 1)
      sender = std::move(manager_->keep_awake_sender);
  }
}

std::expected<UploadJobGuard, gateway::GatewayError> upload_job_start(
    std::shared_ptr<UploadManager> manager, const std::string& job_id) {
  auto [sender, receiver] = async::make_cancel_signal();
  {
    const auto now = manager->clock().steady_now();
    const std::lock_guard lock(manager->early_cancels_mutex);
    // A cancel can arrive before its job. The entry is removed whatever its age, but only one
    // younger than kEarlyCancelLifetime counts; the job then still registers and starts with its
    // signal already set.
    if (auto found = manager->early_cancels.find(job_id); found != manager->early_cancels.end()) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - found->second);
      manager->early_cancels.erase(found);
      if (age < kEarlyCancelLifetime) sender.cancel();
    }
  }
  {
    const std::lock_guard lock(manager->jobs_mutex);
    // Test and insertion share one lock, so two starts with the same id cannot both pass. The
    // refusal returns before the keep-awake count is raised, so there is nothing to undo.
    if (manager->running_jobs.contains(job_id)) {
      return std::unexpected(
          gateway::GatewayError::invalid_argument("an upload job with that id is already running"));
    }
    // The map owns the sending end, so a job can be cancelled by id until its guard erases the
    // entry.
    manager->running_jobs.emplace(job_id, std::move(sender));
  }
  {
    const std::lock_guard lock(manager->keep_awake_mutex);
    // An old count of 0 means this is the first job, the one that starts the thread.
    if (manager->keep_awake_count.fetch_add(1) == 0) {
      auto state = std::make_shared<detail::AwakeChannelSender::State>();
      // If no thread can be created the count stays raised, so the guard's decrement still
      // balances. Later jobs do not try again until the count has fallen back to 0.
      try {
        std::thread thread(keep_system_awake, std::ref(manager->power()), state);
        manager->keep_awake_sender =
            std::make_unique<detail::AwakeChannelSender>(state, std::move(thread));
      } catch (const std::system_error&) {
        // The job runs without keeping the system awake.
      }
    }
  }
  return UploadJobGuard(job_id, std::move(manager), std::move(receiver));
}

std::expected<FileTokenEntry, gateway::GatewayError> upload_token_resolve(
    UploadManager& manager, const std::string& token) {
  const std::lock_guard lock(manager.tokens_mutex);
  const auto found = manager.tokens.find(token);
  if (found == manager.tokens.end()) {
    return std::unexpected(gateway::GatewayError::invalid_argument("unknown file token"));
  }
  // Returned as a copy made under the lock, so the caller can work on the file without the mutex
  // and a token removed later does not affect it.
  return found->second;
}

FileOpenResult file_open_for_read(const std::string& path) {
  // O_NONBLOCK: a FIFO or device swapped in for the file must not hold this thread in open()
  // until some writer appears; only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    // EBUSY is the one failure marked as a sharing violation, which file_busy_check retries.
    return {-1, error == EBUSY, error};
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    close(fd);
    return {-1, false, error};
  }
  // Tests the descriptor and not the path, so the answer holds for the very file that was opened.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return {-1, false, 0, true};
  }
  return {fd, false, 0};
}

gateway::GatewayError file_open_failure(const FileOpenResult& opened) {
  // Comes first because such a result carries error 0, which would say nothing as a read failure.
  if (opened.not_regular) {
    return gateway::GatewayError::invalid_argument("file could not be read: not a regular file");
  }
  return file_read_failure(opened.error);
}

void thread_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

OpenFile::~OpenFile() {
  if (fd_ >= 0) close(fd_);
}

// Blocks the calling thread. A busy file is tried three times with 500 ms after the first and
// second attempt, so the busy error comes after about one second; other open failures and a
// changed file return at once.
std::expected<OpenFile, gateway::GatewayError> file_busy_check(const FileTokenEntry& entry,
                                                               const FileOpener& opener,
                                                               const Sleeper& sleeper) {
  constexpr int kOpens = 3;
  for (int attempt = 1;; ++attempt) {
    const FileOpenResult opened = opener(entry.path);
    if (opened.fd >= 0) {
      // Takes ownership before fstat, so the error returns below close the descriptor.
      OpenFile file(opened.fd);
      struct stat info {};
      if (fstat(file.fd(), &info) != 0) return std::unexpected(file_read_failure(errno));
      auto same = file_changed_check(entry, static_cast<std::uint64_t>(info.st_size),
                                     filetime_from_timespec(info.st_mtim));
      if (!same) return std::unexpected(std::move(same.error()));
      return file;
    }
    if (!opened.sharing_violation) return std::unexpected(file_open_failure(opened));
    if (attempt == kOpens) {
      return std::unexpected(
          gateway::GatewayError::invalid_argument("file_busy: another program holds the file"));
    }
    sleeper(std::chrono::milliseconds(500));
  }
}

std::expected<void, gateway::GatewayError> file_changed_check(const FileTokenEntry& entry,
                                                              std::uint64_t length,
                                                              std::optional<FileTime> last_write) {
  // A missing time on either side counts as a change, even when the sizes match.
  if (entry.last_write && last_write && *entry.last_write == *last_write && entry.size == length) {
    return {};
  }
  return std::unexpected(gateway::GatewayError::invalid_argument(
      "file_changed: the file changed while it was uploading"));
}

std::string upload_progress_write(const UploadProgressEvent& event) {
  std::string out;
  json::ObjectWriter object(out);
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, ProgressEvent>) {
          json::write_string(object.key("event"), "progress");
          json::write_u64(object.key("bytes"), item.bytes);
        } else if constexpr (std::is_same_v<T, PartEvent>) {
          json::write_string(object.key("event"), "part");
          json::write_u64(object.key("partNumber"), item.part_number);
          json::write_string(object.key("etag"), item.etag);
        } else if constexpr (std::is_same_v<T, NeedEvent>) {
          json::write_string(object.key("event"), "need");
          json::write_u64(object.key("seq"), item.seq);
          json::write_u64(object.key("offset"), item.offset);
          json::write_u64(object.key("len"), item.len);
        } else {
          // Takes whatever event type is not named above, so a newly added one would go out as
          // "auth" until it gets its own branch.
          json::write_string(object.key("event"), "auth");
        }
      },
      event);
  object.close();
  return out;
}

void upload_event_send(const shell::Channel& channel, const UploadProgressEvent& event) {
  (void)channel.send_json(upload_progress_write(event));
}

// last_sent starts one interval in the past, so the first event passes the throttle at once.
ProgressReporter::ProgressReporter(UploadEventSink sink_in, async::Clock& clock_in,
                                   std::uint64_t initial_bytes)
    : sink(std::move(sink_in)),
      clock(clock_in),
      bytes(initial_bytes),
      last_sent(clock_in.steady_now() - kProgressInterval) {}

void progress_emit(ProgressReporter& reporter, bool forced) {
  // Held through the sink call, so events leave one at a time and their byte counts are read in
  // sending order. A sink must not call progress_emit on the same reporter, as that would lock
  // this mutex again.
  const std::lock_guard lock(reporter.last_sent_mutex);
  const auto now = reporter.clock.steady_now();
  // Skipped events are not queued: a later one carries the running total, so nothing is lost. A
  // forced event ignores the interval but still restarts it.
  if (!forced && now - reporter.last_sent < kProgressInterval) return;
  reporter.last_sent = now;
  const UploadProgressEvent event = ProgressEvent{reporter.bytes.load()};
  reporter.sink(event);
}

std::unique_ptr<ProgressReporter> progress_reporter_new(shell::Channel channel, async::Clock& clock,
                                                        std::uint64_t initial_bytes) {
  return std::make_unique<ProgressReporter>(
      [channel = std::move(channel)](const UploadProgressEvent& event) {
        upload_event_send(channel, event);
      },
      clock, initial_bytes);
}

gateway::GatewayError cancelled_error() {
  return gateway::GatewayError::invalid_argument("cancelled");
}

std::string sha256_digest_hex(const crypto::Bytes<32>& digest) {
  return crypto::hex_encode(digest);
}

}  // namespace tessary::uploads
