/*
 * Uploads one file as numbered parts, each a PUT carrying its own SHA-256. A run checks the part
 * layout, then starts up to three workers that share one job object and draw part numbers from its
 * counter. Each worker obtains a part's bytes, sends them through a loop of attempts, and records
 * the etag or ends the job with its failure. Two one-way signals tie this together: halt tells the
 * workers to stop, and end tells the waiting caller that the outcome is settled. Progress is
 * counted as bytes are handed over, so a failed attempt must subtract what it added.
 */
#include "uploads/send_parts.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/blocking.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/async/wait_any.hpp"
#include "base/exception_text.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "crypto/hash.hpp"
#include "gateway/api_request.hpp"
#include "gateway/command_error.hpp"
#include "gateway/request_headers.hpp"
#include "sse/retry_after.hpp"
#include "uploads/byte_feed.hpp"
#include "uploads/file_range.hpp"
#include "uploads/permit_wait.hpp"
#include "uploads/send/send_progress.hpp"
#include "uploads/send/send_with_stall_watchdog.hpp"
#include "uploads/wake_watch.hpp"

namespace tessary::uploads {

using namespace boost::asio::experimental::awaitable_operators;
using gateway::GatewayError;

namespace {

using Clock = async::Clock;
template <class T>
using Result = std::expected<T, GatewayError>;

// Pieces of one attempt's token part, from the reading thread to the request body. The reader
// blocks while four wait; the body waits without blocking its thread.
class PieceQueue {
 public:
  // Blocking side. False once the body side has gone: the reader stops.
  bool push(std::string piece) {
    {
      std::unique_lock lock(mutex_);
      // The wait also ends on closed_, because a body that has gone frees no more room and the
      // reader would otherwise block its thread for good. With the default piece size of 262,144
      // bytes, four waiting pieces hold at most 1 MiB per attempt.
      space_.wait(lock, [&] { return closed_ || pieces_.size() < kPartQueuePieces; });
      if (closed_) return false;
      pieces_.push_back(std::move(piece));
    }
    ready_.notify_all();
    return true;
  }
  // Must be called however the reading ended: a body that has drained the queue waits until either
  // another piece or this call wakes it.
  void finish(std::optional<std::string> error) {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
      error_ = std::move(error);
    }
    ready_.notify_all();
  }
  // Body side: the next piece, none at the end; a read error is thrown, failing the request.
  boost::asio::awaitable<std::optional<std::string>> pop() {
    for (;;) {
      // The epoch is taken before the state is looked at. A push that lands after the lock is
      // released but before the wait has then already moved the epoch on, so wait_after returns
      // instead of missing that wake-up.
      const std::uint64_t seen = ready_.epoch();
      {
        const std::lock_guard lock(mutex_);
        // Waiting pieces go out before the error or the end is looked at, so a finish that closely
        // follows the last push loses nothing.
        if (!pieces_.empty()) {
          std::string piece = std::move(pieces_.front());
          pieces_.pop_front();
          space_.notify_all();
          co_return piece;
        }
        // Tested before done_, since finish sets both after a failed read; the other order would
        // pass off a truncated part as complete.
        if (error_) throw std::runtime_error(*error_);
        if (done_) co_return std::nullopt;
      }
      co_await ready_.wait_after(seen);
    }
  }
  // Wakes only the reading side, as it is the body side that calls this. Pieces still queued are
  // freed with the queue.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    space_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<std::string> pieces_;  // under mutex_
  bool closed_ = false;             // under mutex_
  bool done_ = false;               // under mutex_
  std::optional<std::string> error_;
  async::Notify ready_;
};

// Closes the attempt's queue when the attempt ends, so that its reader stops.
class QueueCloser {
 public:
  QueueCloser() = default;
  // A copy would close the queue on its own destruction, while the attempt still reads from it.
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;
  ~QueueCloser() { close(); }
  void hold(std::shared_ptr<PieceQueue> queue) { queue_ = std::move(queue); }
  // May be called twice: the attempt closes early once its request is over, and the destructor
  // then finds no queue. The destructor alone covers the early returns between hold and that
  // point.
  void close() {
    if (queue_) queue_->close();
    queue_.reset();
  }

 private:
  std::shared_ptr<PieceQueue> queue_;
};

// What every worker of one job shares; workers that lost the race to the first failure keep
// it alive until they notice the halt.
struct PartJob {
  using Signal = std::pair<async::CancelSender, async::CancelReceiver>;
  PartJob(Signal halt_signal, Signal end_signal)
      : halt_sender(std::move(halt_signal.first)),
        halt(std::move(halt_signal.second)),
        end_sender(std::move(end_signal.first)),
        end(std::move(end_signal.second)) {}

  SendPartsArgs args;
  std::uint64_t length = 0;
  // Set only when the source is a file token; part_send relies on it whenever a part comes without
  // bytes in memory.
  std::optional<FileTokenEntry> entry;
  std::shared_ptr<UploadManager> mgr;
  std::shared_ptr<gateway::GatewayState> gateway;
  UploadEventSink events;
  send::StallPolicy policy;
  std::shared_ptr<ProgressReporter> reporter;
  // Fired by the job's cancel, by the first failure and by the command's end.
  async::CancelSender halt_sender;
  async::CancelReceiver halt;

  // The parts still to send are those from `cursor` to `last` not in `skipped`: a counter, not
  // a list, so a layout of millions of parts costs nothing before its first request.
  std::mutex queue_mutex;
  std::uint32_t cursor = 1;  // under queue_mutex
  std::uint32_t last = 0;
  // Filled before the workers start and only read afterwards.
  std::set<std::uint32_t> skipped;

  std::mutex results_mutex;
  std::vector<SentPart> results;  // under results_mutex

  std::mutex end_mutex;
  std::size_t running = 0;              // under end_mutex
  std::optional<GatewayError> failure;  // under end_mutex
  async::CancelSender end_sender;       // fired when every worker ended or one failed
  async::CancelReceiver end;

  // Hands each part number to one worker only. With last = 5 and parts 1 and 2 skipped, successive
  // calls give 3, 4, 5 and then nothing. It does not look at the halt; the steps that follow in
  // the worker do.
  std::optional<std::uint32_t> next_part() {
    const std::lock_guard lock(queue_mutex);
    while (cursor != 0 && cursor <= last) {
      const std::uint32_t n = cursor;
      cursor = n == last ? 0 : n + 1;  // 0: past the end, without wrapping at 2^32 - 1
      if (!skipped.contains(n)) return n;
    }
    return std::nullopt;
  }
  // Undoes the progress of an attempt that did not deliver its part, so the reported total can go
  // down before the part is sent again.
  void take_back(std::uint64_t counted) {
    reporter->bytes -= counted;
    progress_emit(*reporter, false);
  }
  // Called once for each worker. The first failure is kept; the cancelled errors of workers
  // stopped because of it arrive later and are dropped. The failure is stored before end is fired,
  // so whoever wakes on end finds it.
  void worker_ended(Result<void> outcome) {
    bool last = false;
    {
      const std::lock_guard lock(end_mutex);
      if (!outcome && !failure) failure = std::move(outcome.error());
      last = --running == 0;
    }
    if (!outcome) halt_sender.cancel();
    if (!outcome || last) end_sender.cancel();
  }
};

// Both 0 and max can be drawn. The engine belongs to the thread, so concurrent jobs need no lock
// around it.
std::uint64_t uniform_draw(std::uint64_t max) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, max)(engine);
}

// The back-off wait; the retry wake-up ends it early.
boost::asio::awaitable<Result<void>> upload_retry_wait(PartJob& job, std::uint32_t steps,
                                                       std::optional<std::uint64_t> retry_after) {
  const auto delay = upload_retry_delay(steps, retry_after, job.policy, uniform_draw);
  async::Deadline due(job.mgr->clock());
  due.arm(job.mgr->clock().steady_now() + delay);
  const std::size_t woke = co_await async::wait_any(
      due.when_reached(), job.mgr->retry_wake.when_notified_after(job.mgr->retry_wake.epoch()),
      job.halt.when_cancelled());
  // Index 2 is the halt. A due time and a retry wake both count as success, and the caller moves
  // on to its next attempt either way.
  if (woke == 2) co_return std::unexpected(cancelled_error());
  co_return Result<void>{};
}

// The body of one part: lent from the web view's bytes, or read from the file for this attempt.
struct PartBody {
  // Null means the part is read from the file; part_send picks its branch by this pointer, not by
  // the size, so an empty web-view part still takes the memory branch.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // web-view parts
  std::string digest_hex;
};

struct ReadPart {
  std::shared_ptr<OpenFile> file;
  std::string digest_hex;
};

// Blocks: opens and checks the file, then hashes the part in 1 MiB reads.
Result<ReadPart> part_read_task(const FileTokenEntry& entry, std::uint64_t offset,
                                std::uint64_t length, const async::CancelReceiver& halt) {
  auto file = file_busy_check(entry);
  if (!file) return std::unexpected(std::move(file.error()));
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buffer(kFileReadBytes);
  // The digest travels in a header, ahead of the body, so the whole part has to be read once
  // before the first byte is sent and a second time while sending.
  auto read = file_range_read(*file, offset, length, buffer, &halt,
                              [&](std::span<const std::uint8_t> piece) {
                                sha.update(piece);
                                return true;
                              });
  if (!read) return std::unexpected(std::move(read.error()));
  // The open file is handed on, so the streaming pass reads through the same handle that was
  // hashed.
  return ReadPart{std::make_shared<OpenFile>(std::move(*file)), sha256_digest_hex(sha.finish())};
}

// Blocks: reads the part again in pieces into the queue until it is read, the body side has
// gone, or the job halted.
void part_stream_task(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length,
                      std::uint64_t piece_size, async::CancelReceiver halt,
                      std::shared_ptr<PieceQueue> queue) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(piece_size));
  auto read = file_range_read(
      *file, offset, length, buffer, &halt, [&](std::span<const std::uint8_t> piece) {
        // A false from push, once the body side has closed the queue, is passed on to stop the
        // read.
        return queue->push(std::string(reinterpret_cast<const char*>(piece.data()), piece.size()));
      });
  queue->finish(read ? std::nullopt : std::optional<std::string>(read.error().message));
}

struct Accepted {
  std::string etag;
  // Bytes of the successful attempt already added to the progress; the worker adds only the rest
  // of the part.
  std::uint64_t counted = 0;
};

// Lives across all attempts at one part. The rejected and busy counts have separate limits, while
// steps grows with every back-off whatever its cause, so mixed failures still lengthen the waits.
struct PartState {
  std::uint32_t rejected = 0;
  std::uint32_t busy = 0;
  std::uint32_t steps = 0;
  bool token_refreshed = false;
  // The furthest any attempt got, in bytes, and when that was reached. Only going further moves
  // the time, so repeating the same first megabytes does not count as progress.
  std::uint64_t best = 0;
  Clock::SteadyTime best_at{};
};

// Gives an empty text when the body cannot be read in time, so that the caller can still act on
// the status it already has.
boost::asio::awaitable<std::string> answer_text(net::http::Response& response, const PartJob& job) {
  auto read =
      co_await async::unless(async::when_elapsed(job.mgr->clock(), job.policy.answer_body_window),
                             send::answer_prefix_read(response, kErrorTextLimit));
  if (!read || !*read) co_return std::string();
  co_return text::utf8_lossy((*read)->bytes);
}

// Polls every 100 ms, up to the token wait, for the job's halt or a bearer other than `used`.
boost::asio::awaitable<void> new_token_wait(PartJob& job, const std::string& used) {
  async::Deadline poll(job.mgr->clock());
  // Counts poll intervals: 15 s at 100 ms makes 150 polls. Running out is not reported, and the
  // caller simply tries again with whatever token is current.
  for (Clock::Duration waited{}; waited < job.policy.new_sign_in_wait;
       waited += kTokenPollInterval) {
    poll.arm(job.mgr->clock().steady_now() + kTokenPollInterval);
    if (co_await async::wait_any(poll.when_reached(), job.halt.when_cancelled()) == 1) co_return;
    auto token = co_await job.gateway->token->read();
    // A token that has been removed counts as a change too. The lock is released before the next
    // sleep, so that a sign-in can write the new token.
    const bool changed = !*token || **token != used;
    token.unlock();
    if (changed) co_return;
  }
}

// Each turn of the loop is one full attempt that starts again at the part's first byte, with new
// counters and a new body. Only `part` carries over. The loop is left by a 2xx answer, a halt, or
// a failure that is final or has used up its limit.
boost::asio::awaitable<Result<Accepted>> part_send(PartJob& job, std::uint32_t n,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   const PartBody& kept) {
  UploadManager& mgr = *job.mgr;
  Clock& clock = mgr.clock();
  PartState part;
  part.best_at = clock.steady_now();
  for (;;) {
    if (job.halt.is_cancelled()) co_return std::unexpected(cancelled_error());
    // The background slot is taken first, so a background part queued for it does not sit on a
    // general slot that a send-priority job could use.
    std::optional<async::AsyncSemaphore::Permit> background;
    if (job.args.priority == UploadPriority::kBackground) {
      background = co_await permits_or_cancel(mgr.background_slots, 1, job.halt);
      if (!background) co_return std::unexpected(cancelled_error());
    }
    auto slot = co_await permits_or_cancel(mgr.part_slots, 1, job.halt);
    if (!slot) co_return std::unexpected(cancelled_error());

    auto progress = std::make_shared<send::SendProgress>(clock);
    // This attempt's share of the job's progress, kept apart from the reporter's total because
    // other workers add to that at the same time.
    auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto reporter = job.reporter;
    auto on_piece = [progress, counted, reporter](std::uint64_t size) {
      reporter->bytes += size;
      *counted += size;
      progress_emit(*reporter, false);
      progress->piece_taken(size);
    };
    net::http::StreamedBody body;
    body.size = length;
    std::string digest_hex;
    QueueCloser closer;
    if (kept.bytes) {
      digest_hex = kept.digest_hex;
      // The position starts at 0 for each attempt and lies behind a pointer because the lambda's
      // call is const. A part of 600,000 bytes goes out as pieces of 262,144, 262,144 and 75,712;
      // the views stay valid because the lambda shares ownership of the bytes.
      auto at = std::make_shared<std::uint64_t>(0);
      body.next_borrowed = [bytes = kept.bytes, at, on_piece, piece_size = job.policy.piece_size]()
          -> boost::asio::awaitable<std::optional<std::string_view>> {
        if (*at >= bytes->size()) co_return std::nullopt;
        const std::uint64_t size = std::min<std::uint64_t>(piece_size, bytes->size() - *at);
        const std::string_view piece(reinterpret_cast<const char*>(bytes->data()) + *at, size);
        *at += size;
        on_piece(size);
        co_return piece;
      };
    } else {
      // Copies what it needs, since it runs on another thread. A failed read or file check ends
      // the part without a retry.
      auto task = [entry = *job.entry, offset, length, halt = job.halt] {
        return part_read_task(entry, offset, length, halt);
      };
      Result<ReadPart> read;
      try {
        read = co_await async::run_long_blocking(std::move(task));
      } catch (...) {
        read = std::unexpected(GatewayError::invalid_argument(
            "read stopped: " + exception_text(std::current_exception())));
      }
      if (!read) co_return std::unexpected(std::move(read.error()));
      digest_hex = read->digest_hex;
      auto queue = std::make_shared<PieceQueue>();
      closer.hold(queue);
      async::Runtime* runtime = async::Runtime::current();
      if (runtime == nullptr)
        co_return std::unexpected(GatewayError::invalid_argument("read stopped: no blocking pool"));
      // The reader starts before the request does, fills the queue and then blocks until the body
      // takes pieces. From here on, each way out must close the queue, which is what `closer` is
      // for.
      runtime->long_pool().submit([file = read->file, offset, length,
                                   piece_size = job.policy.piece_size, halt = job.halt,
                                   queue]() mutable {
        part_stream_task(std::move(file), offset, length, piece_size, std::move(halt),
                         std::move(queue));
      });
      body.next = [queue, on_piece]() -> boost::asio::awaitable<std::optional<std::string>> {
        auto piece = co_await queue->pop();
        if (piece) on_piece(piece->size());
        co_return piece;
      };
    }

    // Taken anew for each attempt, after the waits for slots and the hashing, so a retry after a
    // 401 carries the token that is current by then.
    auto snapshot = co_await gateway::gateway_api_stream_snapshot(*job.gateway);
    if (!snapshot || !snapshot->client) co_return std::unexpected(GatewayError::not_initialized());
    net::http::Request request;
    request.method = "PUT";
    request.url = snapshot->base + part_path(job.args.target, n);
    request = gateway::bearer_auth_apply(std::move(request), snapshot->token);
    request =
        gateway::request_header_set(std::move(request), "content-type", "application/octet-stream");
    request = gateway::request_header_set(std::move(request), "x-content-sha256", digest_hex);
    request.body = std::move(body);
    if (job.gateway->injection().on_request) job.gateway->injection().on_request(request);

    // The first to finish decides, and its place in this expression is the index tested below: 0
    // the answer, 1 a stall, 2 a wake from sleep, 3 the halt. Reordering the operands means
    // renumbering those tests.
    auto raced = co_await (snapshot->client->send(std::move(request)) ||
                           send::stall_watch(progress, length, job.policy) ||
                           mgr.resume_wake.wait() || job.halt.wait());
    // Slots are given back as soon as the race is over, so reading an answer, waiting for a token
    // or backing off for 30 s keeps no other part waiting.
    slot.reset();
    background.reset();
    closer.close();
    const std::uint64_t took = std::min<std::uint64_t>(counted->load(), length);

    if (raced.index() == 3) {
      job.take_back(took);
      co_return std::unexpected(cancelled_error());
    }
    if (raced.index() == 2) {
      job.take_back(took);
      // The time spent asleep must not use up the no-progress limit. The restart is immediate and
      // adds no back-off step.
      part.best_at = clock.steady_now();
      continue;
    }
    std::optional<GatewayError> broken;
    if (raced.index() == 1) {
      broken = GatewayError::network("the upload stalled");
    } else if (!std::get<0>(raced)) {
      broken = gateway::command_error_from_request_error(std::get<0>(raced).error());
    }
    if (broken) {
      job.take_back(took);
      // Suppose attempts reach 3 MiB, 2 MiB and then 4 MiB: the first and third move best_at, the
      // second does not. Broken attempts have no limit by number, only the 600 s without getting
      // further.
      if (took > part.best) {
        part.best = took;
        part.best_at = clock.steady_now();
      }
      if (clock.steady_now() - part.best_at > job.policy.no_progress_limit) {
        co_return std::unexpected(std::move(*broken));
      }
      auto waited = co_await upload_retry_wait(job, part.steps, std::nullopt);
      if (!waited) co_return std::unexpected(std::move(waited.error()));
      ++part.steps;
      continue;
    }

    net::http::Response response = std::move(*std::get<0>(raced));
    const auto status = static_cast<std::uint16_t>(response.status());
    if (status >= 200 && status <= 299) {
      auto read = co_await async::unless(async::when_elapsed(clock, job.policy.answer_body_window),
                                         send::answer_prefix_read(response, kEtagAnswerLimit));
      // An answer longer than any etag record is not one: the rest is never read.
      if (!read || !*read || (*read)->cut) {
        co_return std::unexpected(GatewayError::serialization("a part answered no etag"));
      }
      auto etag = part_etag((*read)->bytes);
      if (!etag) co_return std::unexpected(std::move(etag.error()));
      co_return Accepted{std::move(*etag), took};
    }
    const auto retry_after = sse::retry_after_secs(response.headers());
    // Taken back before the text is read, which may last up to the 60 s answer window.
    job.take_back(took);
    std::string text = co_await answer_text(response, job);
    if (status == 401) {
      // One 401 is forgiven for the whole part, not for each attempt; a second one is final.
      if (part.token_refreshed)
        co_return std::unexpected(GatewayError::http(status, std::move(text)));
      part.token_refreshed = true;
      const UploadProgressEvent auth = AuthEvent{};
      job.events(auth);
      co_await new_token_wait(job, snapshot->token);
      continue;
    }
    const bool rejected = status == 400;
    const bool busy = status == 429 || (status >= 500 && status <= 599);
    // Other statuses, such as 403 or 404, fail the part at once, as sending the same bytes again
    // is not expected to help.
    if (!rejected && !busy) co_return std::unexpected(GatewayError::http(status, std::move(text)));
    std::uint32_t& count = rejected ? part.rejected : part.busy;
    const std::uint32_t limit =
        rejected ? job.policy.bad_request_attempts : job.policy.busy_answer_attempts;
    // The count includes the present answer: with a limit of 3, the first two 400s are followed by
    // a wait and the third fails. A 400 and then a 503 leave both counts at 1, but the second wait
    // may already be up to 1,000 ms.
    if (++count >= limit) co_return std::unexpected(GatewayError::http(status, std::move(text)));
    auto waited = co_await upload_retry_wait(job, part.steps, retry_after);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    ++part.steps;
  }
}

boost::asio::awaitable<Result<void>> part_worker(std::shared_ptr<PartJob> job) {
  for (;;) {
    const auto n = job->next_part();
    if (!n) co_return Result<void>{};
    // Widened before multiplying, as the product can exceed 32 bits. For a file of 70,000,000
    // bytes in parts of 33,554,432, part 3 starts at 67,108,864 and has 2,891,136 bytes. The
    // layout check guarantees that the subtraction cannot go below zero.
    const std::uint64_t offset = std::uint64_t{*n - 1} * job->args.part_bytes;
    const std::uint64_t length = std::min(job->args.part_bytes, job->length - offset);
    PartBody kept;
    std::optional<async::AsyncSemaphore::Permit> budget;
    if (std::holds_alternative<WebviewSource>(job->args.source)) {
      // One permit per byte, taken before the web view is asked for anything and held until the
      // part is accepted. This bounds the memory that all web-view parts under this manager occupy
      // together.
      budget = co_await permits_or_cancel(job->mgr->buffer_budget, static_cast<std::size_t>(length),
                                          job->halt);
      if (!budget) co_return std::unexpected(cancelled_error());
      const WebviewJob feed{job->args.job_id, job->mgr, job->events, job->halt, job->policy};
      auto bytes = co_await webview_bytes_await(feed, offset, length);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      kept.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
      // Up to 32 MiB hashed: long work, off the async workers.
      auto hash = [bytes = kept.bytes] {
        crypto::Sha256 sha;
        sha.update(*bytes);
        return sha256_digest_hex(sha.finish());
      };
      kept.digest_hex = co_await async::run_long_blocking(std::move(hash));
    }
    auto accepted = co_await part_send(*job, *n, offset, length, kept);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    // An answer may come before the last piece was counted. With 8,126,464 of 8,388,608 bytes
    // counted, this adds the missing 262,144, so a finished part always weighs its full length.
    job->reporter->bytes += length - accepted->counted;
    progress_emit(*job->reporter, false);
    const UploadProgressEvent part = PartEvent{*n, accepted->etag};
    job->events(part);
    // Taken last, with no suspension while it is held. The event above copies the etag, so it has
    // to come before the move below.
    const std::lock_guard lock(job->results_mutex);
    job->results.push_back(SentPart{*n, std::move(accepted->etag)});
  }
}

// Runs on every way out of the job, success included, which also ends the coroutine that watches
// for the job's cancel.
struct HaltOnExit {
  std::shared_ptr<PartJob> job;
  ~HaltOnExit() { job->halt_sender.cancel(); }
};

}  // namespace

// The second product rejects surplus parts: 70,000,000 bytes in parts of 33,554,432 need exactly
// 3, since 4 would leave the last one empty. For an empty file the max with 1 lets a single part
// through and turns down two.
bool part_layout_ok(std::uint64_t length, std::uint64_t part_bytes, std::uint32_t part_count) {
  if (part_bytes < 1 || part_bytes > kMaxPartBytes || part_count < 1) return false;
  if (length > kMaxPartsFileBytes) return false;
  // part_bytes is bounded above, so neither product overflows.
  return part_bytes * part_count >= length &&
         part_bytes * (part_count - 1) < std::max<std::uint64_t>(length, 1);
}

std::string part_path(const UploadTarget& target, std::uint32_t part_number) {
  if (const auto* chat = std::get_if<ChatPartsTarget>(&target)) {
    return fmt::format("/v2/chat/attachments/uploads/{}/parts/{}",
                       text::url_path_segment_encode(chat->attachment_id), part_number);
  }
  const auto& set = std::get<SetPartsTarget>(target);
  return fmt::format("/v2/collections/{}/files/uploads/{}/parts/{}",
                     text::url_path_segment_encode(set.collection_id),
                     text::url_path_segment_encode(set.upload_id), part_number);
}

std::expected<std::string, GatewayError> part_etag(std::string_view body) {
  const auto no_etag = [] {
    return std::unexpected(GatewayError::serialization("a part answered no etag"));
  };
  auto value = json::parse(body);
  if (!value) return no_etag();
  const json::Value* holder = &*value;
  if (value->is_object()) {
    const auto data = value->find("data");
    // Once "data" is an object, only its own etag counts: {"data": {}, "etag": "x"} is an error,
    // while {"data": null, "etag": "x"} gives x.
    if (data != value->end() && data->is_object()) holder = &*data;
  }
  if (!holder->is_object()) return no_etag();
  const auto etag = holder->find("etag");
  if (etag == holder->end() || !etag->is_string()) return no_etag();
  return etag->get<std::string>();
}

std::chrono::milliseconds upload_retry_delay(
    std::uint32_t steps, std::optional<std::uint64_t> retry_after_secs,
    const send::StallPolicy& policy, const std::function<std::uint64_t(std::uint64_t)>& draw) {
  if (retry_after_secs) {
    return std::chrono::seconds(
        std::min<std::uint64_t>(*retry_after_secs, kLongestRetryAfter.count()));
  }
  // With the default policy the upper bound runs 500, 1,000, 2,000 ms and so on; step 6 would give
  // 32,000 and is capped at 30,000. Limiting the shift to 16 keeps the product small however many
  // steps a long outage adds.
  const auto longest =
      std::min(policy.backoff_base * (std::int64_t{1} << std::min(steps, 16u)), policy.backoff_cap);
  return std::chrono::milliseconds(draw(static_cast<std::uint64_t>(longest.count())));
}

boost::asio::awaitable<std::expected<std::vector<SentPart>, GatewayError>> upload_send_parts_run(
    SendPartsArgs args, UploadEventSink events, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<gateway::GatewayState> gateway, send::StallPolicy policy) {
  auto guard = upload_job_start(mgr, args.job_id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  auto job = std::make_shared<PartJob>(async::make_cancel_signal(), async::make_cancel_signal());
  job->policy = policy;
  if (const auto* webview = std::get_if<WebviewSource>(&args.source)) {
    job->length = webview->size;
    log::debug(kUploadsLogTarget, "uploads: job {} pulls webview file {}", args.job_id,
               webview->webview);
  } else {
    auto entry = upload_token_resolve(*mgr, std::get<TokenSource>(args.source).token);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    job->length = entry->size;
    job->entry = std::move(*entry);
  }
  if (!part_layout_ok(job->length, args.part_bytes, args.part_count)) {
    co_return std::unexpected(GatewayError::invalid_argument("the parts do not cover the file"));
  }
  std::uint64_t skipped_bytes = 0;
  for (const std::uint32_t n : args.skip) {
    // Numbers out of range and duplicates are ignored, so with 4 parts a skip list of 2, 2, 9
    // counts part 2 once. That also keeps the subtraction for to_send from wrapping.
    if (n == 0 || n > args.part_count || !job->skipped.insert(n).second) continue;
    const std::uint64_t offset = std::uint64_t{n - 1} * args.part_bytes;
    skipped_bytes += std::min(args.part_bytes, job->length - offset);
  }
  job->last = args.part_count;
  const std::uint64_t to_send = args.part_count - job->skipped.size();
  // Skipped parts count as already sent, so a resumed upload does not report from zero. This and
  // the lines above read args and events, and so must stay ahead of the moves below.
  job->reporter = std::make_shared<ProgressReporter>(events, mgr->clock(), skipped_bytes);
  job->args = std::move(args);
  job->mgr = mgr;
  job->gateway = std::move(gateway);
  job->events = std::move(events);
  const HaltOnExit halt_on_exit{job};

  const std::size_t workers =
      static_cast<std::size_t>(std::min<std::uint64_t>(to_send, kPartWorkers));
  // With every part skipped there is nothing to wait for: end would never fire, so the wait is
  // left out and the result is an empty list.
  if (workers > 0) {
    // Set before the first worker is started, because one that ends early already counts it down.
    job->running = workers;
    const auto executor = co_await boost::asio::this_coro::executor;
    // The job's cancel halts the workers; the watch ends with the job.
    boost::asio::co_spawn(
        executor,
        [job, cancel = guard->cancel()]() -> boost::asio::awaitable<void> {
          const std::size_t fired =
              co_await async::wait_any(cancel.when_cancelled(), job->halt.when_cancelled());
          if (fired == 0) job->halt_sender.cancel();
        },
        [](std::exception_ptr) {});
    for (std::size_t i = 0; i < workers; ++i) {
      boost::asio::co_spawn(
          executor, part_worker(job), [job](std::exception_ptr error, Result<void> outcome) {
            // A worker that threw failed; only a halted job was cancelled.
            if (error && job->halt.is_cancelled()) {
              outcome = std::unexpected(cancelled_error());
            } else if (error) {
              outcome = std::unexpected(
                  GatewayError::invalid_argument("upload stopped: " + exception_text(error)));
            }
            job->worker_ended(std::move(outcome));
          });
    }
    // Returns on the first failure without waiting for the other workers; they hold the job
    // themselves and stop at their next look at the halt.
    co_await job->end.wait();
    const std::lock_guard lock(job->end_mutex);
    if (job->failure) co_return std::unexpected(*job->failure);
  }
  progress_emit(*job->reporter, true);
  std::vector<SentPart> parts;
  {
    const std::lock_guard lock(job->results_mutex);
    parts = std::move(job->results);
  }
  // Parts are recorded in the order they finish, which need not be the order of their numbers.
  std::sort(parts.begin(), parts.end(),
            [](const SentPart& a, const SentPart& b) { return a.part_number < b.part_number; });
  co_return parts;
}

boost::asio::awaitable<shell::Outcome> uploads_send_parts(
    SendPartsArgs args, shell::Channel channel, std::shared_ptr<UploadManager> mgr,
    std::shared_ptr<gateway::GatewayState> gateway) {
  UploadEventSink events = [channel = std::move(channel)](const UploadProgressEvent& event) {
    upload_event_send(channel, event);
  };
  auto parts = co_await upload_send_parts_run(std::move(args), std::move(events), std::move(mgr),
                                              std::move(gateway));
  if (!parts) co_return gateway::gateway_failure(parts.error());
  std::string out;
  json::ObjectWriter object(out);
  json::ArrayWriter list(object.key("parts"));
  for (const SentPart& part : *parts) {
    json::ObjectWriter entry(list.element());
    json::write_u64(entry.key("partNumber"), part.part_number);
    json::write_string(entry.key("etag"), part.etag);
    // Each writer is closed before the one that contains it, so the brackets nest properly.
    entry.close();
  }
  list.close();
  object.close();
  co_return shell::Answer::raw_json(std::move(out));
}

}  // namespace tessary::uploads
