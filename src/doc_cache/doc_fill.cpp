/*
 * Fills a cached document's file from ranged requests. Each task loops in doc_cache_fill: it
 * claims a run of chunks under the record's lock, requests those bytes, writes each chunk with the
 * lock released, then marks it done and wakes the waiters on `changed`. Chunks of a failed run
 * that were not written go back to the record before the task sleeps or gives up. A failure that
 * cannot be retried, or one too many in a row, is stored in the record, and from then on claim_run
 * hands out nothing.
 */
#include "doc_cache/doc_fill.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/runtime.hpp"
#include "base/exception_text.hpp"
#include "base/fd_write_all.hpp"
#include "base/log.hpp"
#include "base/os_error_text.hpp"

namespace tessary::doc_cache {
namespace {

constexpr std::size_t kBackgroundRun = 8;
constexpr std::size_t kDemandRun = 4;
// Counts failures in a row within one task: the eighth fails the record, while a run fetched whole
// sets the count back to 0.
constexpr std::uint32_t kMaxRetries = 7;

// The locked steps live in plain functions: a coroutine never suspends or returns while it holds
// a record's lock.

bool is_closed(CachedDoc& doc) {
  std::lock_guard lock(doc.mutex);
  return doc.closed;
}

void chunk_written(CachedDoc& doc, std::size_t chunk) {
  {
    std::lock_guard lock(doc.mutex);
    mark_chunk_done(doc.chunks, chunk);
    broadcast_progress(doc, false);
  }
  doc.changed.notify_all();
}

// The task's next run; none ends the task (a demand task is then no longer counted).
std::optional<ChunkRun> claim_run(CachedDoc& doc, FillMode mode) {
  std::lock_guard lock(doc.mutex);
  std::optional<ChunkRun> run;
  if (!doc.closed && !doc.error) {
    if (mode == FillMode::kDemand) {
      run = claim_wanted(doc.chunks, kDemandRun);
    } else {
      run = claim_wanted(doc.chunks, kBackgroundRun);
      if (!run) run = claim_sequential(doc.chunks);
    }
  }
  // Lowered under the same lock that found nothing to claim, so whoever queues a chunk under that
  // lock sees either a task that will claim again or the lower count.
  if (!run && mode == FillMode::kDemand && doc.demand_fills > 0) --doc.demand_fills;
  return run;
}

// A failed run's unwritten chunks go back to the front of `wanted`, in ascending order.
void give_back(CachedDoc& doc, ChunkRun run) {
  std::lock_guard lock(doc.mutex);
  // Each push goes to the front, so the walk is downwards: 6, 5, 4 are pushed to stand as 4, 5, 6.
  // The test compares before it decrements, so a run that begins at 0 ends the loop too.
  for (std::size_t c = run.end; c-- > run.begin;) {
    if (doc.chunks.states[c] == ChunkState::Fetching) {
      doc.chunks.states[c] = ChunkState::Missing;
      requeue_front(doc.chunks, c);
    }
  }
}

void fail_record(CachedDoc& doc, const FetchError& error) {
  {
    std::lock_guard lock(doc.mutex);
    // The first failure is the one kept; a later one from another task is neither logged nor
    // broadcast, but still wakes the waiters.
    if (!doc.error) {
      log::warn(kLog, "[doc-cache] {} failed: {}", doc.doc_id, error.message);
      doc.error = error.message;
      broadcast_progress(doc, true);
    }
  }
  doc.changed.notify_all();
}

// Reads the answer's body straight into one chunk buffer and writes each chunk the moment it is
// whole.
boost::asio::awaitable<std::expected<void, FetchError>> write_run(const DocHandle& doc,
                                                                  ChunkRun run,
                                                                  net::http::Response& response,
                                                                  StallDeadline& deadline) {
  std::string buffer;
  buffer.reserve(kChunkSize);
  for (std::size_t chunk = run.begin; chunk < run.end; ++chunk) {
    const std::uint64_t offset = chunk_begin(chunk);
    const auto length = static_cast<std::size_t>(chunk_end(doc->size, chunk) - offset);
    buffer.clear();
    while (buffer.size() < length) {
      // Looked at before each read, so a close is noticed between reads. The error is not
      // retryable, which spares a closed record the retry sleep.
      if (is_closed(*doc)) co_return std::unexpected(FetchError{"closed", false});
      // Asks only for what this chunk still lacks, which leaves the next chunk's bytes in the
      // response.
      auto got = co_await next_body_bytes(response, deadline, buffer, length - buffer.size());
      if (!got) co_return std::unexpected(std::move(got.error()));
      // The body is over while the chunk is still short. The partial chunk is dropped; those
      // written earlier in the run stay done.
      if (*got == 0) co_return std::unexpected(FetchError{"body ended early", true});
    }
    auto write = [&doc, &buffer, offset] {
      return write_chunk_blocking(*doc, offset, std::span<const char>(buffer));
    };
    std::expected<void, std::string> written;
    // An exception from the write becomes a plain error, so the run is still given back instead of
    // leaving its chunks claimed.
    std::exception_ptr failure;
    try {
      written = co_await async::run_blocking(std::move(write));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return std::unexpected(FetchError{exception_text(failure), false});
    if (!written) co_return std::unexpected(FetchError{"cache write: " + written.error(), false});
    // Marked only after the write succeeded, because a woken reader may read these bytes from the
    // file at once.
    chunk_written(*doc, chunk);
  }
  co_return std::expected<void, FetchError>{};
}

// Fetches the run and writes its chunks as they complete.
boost::asio::awaitable<std::expected<void, FetchError>> fetch_run(const DocHandle& doc,
                                                                  ChunkRun run) {
  const std::uint64_t begin = chunk_begin(run.begin);
  // The last chunk may be short: with chunks of 100 bytes, run 2 to 4 of a 350-byte document asks
  // for 200 to 350, not 400.
  const std::uint64_t end = std::min(chunk_begin(run.end), doc->size);
  auto answer = co_await doc_range_request(doc->source, begin, end, doc->size, doc->clock);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Created after the headers have come; the wait for those has its own limit in
  // doc_range_request.
  StallDeadline deadline(doc->clock);
  co_return co_await read_before_stall(deadline, write_run(doc, run, answer->response, deadline));
}

}  // namespace

boost::asio::awaitable<void> doc_cache_fill(DocHandle doc, FillMode mode) {
  std::uint32_t failures = 0;
  for (;;) {
    const std::optional<ChunkRun> run = claim_run(*doc, mode);
    if (!run) co_return;
    auto fetched = co_await fetch_run(doc, *run);
    if (fetched) {
      failures = 0;
      continue;
    }
    const FetchError error = std::move(fetched.error());
    // Given back before the sleep, so another task can take the chunks while this one waits.
    give_back(*doc, *run);
    ++failures;
    if (error.retryable && failures <= kMaxRetries) {
      log::debug(kLog, "[doc-cache] {} retry {}: {}", doc->doc_id, failures, error.message);
      co_await async::sleep_for(doc->clock, fetch_retry_delay(failures, doc->random));
      continue;
    }
    // The loop goes on: the next claim_run sees the error, returns none and lowers the demand
    // count where it is needed.
    fail_record(*doc, error);
  }
}

void doc_cache_fill_start(const DocHandle& doc, FillMode mode, int count) {
  async::Runtime* runtime = async::Runtime::current();
  if (runtime == nullptr) return;
  for (int i = 0; i < count; ++i) {
    runtime->spawn(
        [doc, mode]() -> boost::asio::awaitable<void> { co_await doc_cache_fill(doc, mode); });
  }
}

std::expected<void, std::string> write_chunk_blocking(const CachedDoc& doc, std::uint64_t offset,
                                                      std::span<const char> bytes) {
  // Writes at an explicit offset and leaves the descriptor's position alone, so tasks can write
  // different chunks through one descriptor.
  auto written = fd_pwrite_all(
      doc.file.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      offset);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

std::expected<void, std::string> read_range_blocking(const CachedDoc& doc, std::uint64_t begin,
                                                     std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, hence the loop. An empty `out` succeeds without a
  // read.
  while (filled < out.size()) {
    const ssize_t n = ::pread(doc.file.get(), out.data() + filled, out.size() - filled,
                              static_cast<off_t>(begin + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // End of file before `out` is full: the range reaches past what the file holds.
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tessary::doc_cache
