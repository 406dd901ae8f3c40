/*
 * Carries out the commands a page calls on cached documents: open, read a range, save a copy,
 * close and wipe. An open fetches the first chunk to learn the size, creates the cache file at
 * full length, then publishes a record whose other chunks are written by fill tasks. Reads and
 * saves share one loop: note the epoch, look at the record under its lock, start the tasks that
 * look asks for, then wait for a change or a stall. The locked looks return small results, and the
 * coroutines act on them after the lock is gone. A wipe raises the generation, which makes an open
 * or save already under way fail.
 */
#include "doc_cache/doc_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/async/blocking_step.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/deadline.hpp"
#include "base/async/wait_any.hpp"
#include "base/exception_text.hpp"
#include "base/fd_write_all.hpp"
#include "base/file_contents_replace.hpp"
#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"
#include "crypto/random.hpp"
#include "doc_cache/doc_fill.hpp"
#include "doc_cache/open_in_folder.hpp"
#include "doc_cache/sanitize_file_name.hpp"
#include "gateway/api_request.hpp"
#include "platform/dialogs_await.hpp"

namespace tessary::doc_cache {
namespace {

using async::blocking_step;
using async::long_blocking_step;
using gateway::GatewayError;

// Counts the first try too, so there are at most 7 waits between attempts.
constexpr std::uint32_t kFirstChunkAttempts = 8;
constexpr int kBackgroundTasks = 4;
// The ceiling for one record's `demand_fills`, shared by its readers.
constexpr std::uint64_t kDemandTasks = 4;
// 64 MiB, which is 64 chunks, or 65 when the range starts inside a chunk.
constexpr std::uint64_t kMaxRange = 67'108'864;
// The longest wait without any change to the record, not a limit on the whole download.
constexpr std::chrono::seconds kWaitLimit{90};

shell::Outcome failure(const GatewayError& error) { return gateway::gateway_failure(error); }

// A random version-4 UUID without hyphens.
std::string new_doc_id() {
  std::string id = crypto::random_hex_token_16();
  // The fixed positions below exist only in a 32-digit token; one of another length is returned
  // unchanged.
  if (id.size() != 32) return id;
  id[12] = '4';
  static constexpr char kHex[] = "0123456789abcdef";
  // Turns the hex digit into its value, then keeps the low two bits and sets the top two to binary
  // 10. 'f' is 15, giving 3 | 8 = 11, so 'b'; '4' gives 0 | 8, so '8'.
  const int variant = (id[16] >= 'a' ? id[16] - 'a' + 10 : id[16] - '0');
  id[16] = kHex[(variant & 0x3) | 0x8];
  return id;
}

struct FirstChunk {
  std::uint64_t size = 0;
  std::string bytes;
};

// The first mebibyte, retried on retryable failures; the last fetch error's text otherwise. A
// 416 that names an empty document ("bytes */0") is a document of size 0.
boost::asio::awaitable<std::expected<FirstChunk, std::string>> fetch_first_chunk(
    const RequestSource& source, DocCache& cache) {
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kFirstChunkAttempts; ++attempt) {
    // The size is not known yet, so a whole chunk is asked for, and the answer's total tells how
    // much of it exists.
    auto answer = co_await doc_range_request(source, 0, kChunkSize, std::nullopt, cache.clock());
    std::optional<FetchError> error;
    if (!answer) {
      error = std::move(answer.error());
    } else if (answer->total == 0) {
      co_return FirstChunk{};
    } else {
      // A 300-byte document wants 300 bytes, a 5 MiB one 1,048,576.
      const auto want = static_cast<std::size_t>(std::min(answer->total, kChunkSize));
      // Made anew in each attempt, so the bytes of a broken transfer are never mixed with those of
      // the next.
      FirstChunk chunk{answer->total, {}};
      chunk.bytes.reserve(want);
      StallDeadline deadline(cache.clock());
      // Captures by reference, which holds because the lambda and what it refers to stay in this
      // frame until the await below ends.
      auto read = [&]() -> boost::asio::awaitable<std::expected<void, FetchError>> {
        while (chunk.bytes.size() < want) {
          auto got = co_await next_body_bytes(answer->response, deadline, chunk.bytes,
                                              want - chunk.bytes.size());
          if (!got) co_return std::unexpected(std::move(got.error()));
          // The body ended before `want` bytes came. Marked retryable, since another attempt may
          // deliver the whole chunk.
          if (*got == 0) co_return std::unexpected(FetchError{"short first chunk", true});
        }
        co_return std::expected<void, FetchError>{};
      };
      auto read_chunk = co_await read_before_stall(deadline, read());
      if (read_chunk) co_return chunk;
      error = std::move(read_chunk.error());
    }
    last_error = error->message;
    // Leaves before the sleep, so the last failure is reported without a useless delay.
    if (!error->retryable || attempt == kFirstChunkAttempts) break;
    co_await async::sleep_for(cache.clock(), fetch_retry_delay(attempt, cache.random()));
  }
  co_return std::unexpected(std::move(last_error));
}

// Creates the cache file new, at its full length, with the first chunk written. Blocking.
std::expected<UniqueFd, std::string> create_cache_file(const std::filesystem::path& path,
                                                       const std::string& first,
                                                       std::uint64_t size) {
  if (auto made = private_folders_create(path.parent_path()); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  // O_EXCL makes the open fail if the name already exists, so the file of another record is never
  // reused. Mode 0600 limits it to the owner.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  // The full length lets fill tasks write chunks at their own offsets in any order. Unwritten
  // parts read as zeros, so only the chunk states tell what is real data.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return std::unexpected(os_error_text(errno));
  // The file is new, so its offset is 0: the chunk lands at the start.
  if (auto written = fd_write_all(fd.get(), first); !written) {
    return std::unexpected(os_error_text(written.error()));
  }
  return fd;
}

// Uses only constant members and takes `complete` as an argument, so it can be called without the
// lock. The id is made of hex digits and needs no JSON escaping.
std::string open_reply(const CachedDoc& doc, bool complete) {
  return fmt::format(R"({{"docId":"{}","size":{},"complete":{}}})", doc.doc_id, doc.size,
                     complete ? "true" : "false");
}

// The locked steps live in plain functions: a coroutine never suspends, returns or starts a
// task (which may run at once on this thread) while it holds a lock.

// Notes the generation; reuses the healthy record of `key` when the size hint fits, answering
// its reply.
std::optional<std::string> reuse_record(DocCache& cache, const std::string& key,
                                        std::optional<std::uint64_t> size_hint, bool fill,
                                        const shell::Channel& on_progress,
                                        std::uint64_t& generation) {
  DocHandle found;
  bool start_fill = false;
  std::optional<std::string> reply;
  {
    std::lock_guard lock(cache.mutex);
    // Noted even when no record is found, and before the download begins, so insert_record can
    // detect a wipe that came at any time in between.
    generation = cache.generation;
    if (auto named = cache.by_key.find(key); named != cache.by_key.end()) {
      if (auto doc = cache.docs.find(named->second); doc != cache.docs.end()) found = doc->second;
    }
    if (!found) return std::nullopt;
    std::lock_guard doc_lock(found->mutex);
    // A failed record, or one whose size differs from the hint, is left in place; the caller
    // downloads anew and insert_record points the path at the new record.
    if ((size_hint && *size_hint != found->size) || found->error) return std::nullopt;
    found->last_used = cache.clock().steady_now();
    // The hold is taken while the cache lock is still held, so eviction cannot take the record
    // between finding and holding it.
    ++found->users;
    doc_progress_write(on_progress, doc_progress_json(*found));
    // The first event and the registration share one lock, so no progress can fall between them.
    found->listeners.push_back(on_progress);
    if (fill && !found->complete() && !found->filling) {
      // Claimed under the lock: of two openers arriving together, only one starts the fill.
      found->filling = true;
      start_fill = true;
    }
    reply = open_reply(*found, found->complete());
  }
  if (start_fill) doc_cache_fill_start(found, FillMode::kBackground, kBackgroundTasks);
  return reply;
}

// Marks chunk 0 done and decides the background fill; whether the record is complete.
bool first_chunk_done(CachedDoc& doc, bool fill) {
  std::lock_guard lock(doc.mutex);
  mark_chunk_done(doc.chunks, 0);
  // Read after the mark, because chunk 0 may be the whole document. The flag is set before the
  // record is published, so a second opener will not start another fill and the budget counts the
  // full size.
  doc.filling = fill && !doc.complete();
  return doc.complete();
}

// Inserts the new record unless a wipe came since `generation`; the records taken out (a
// superseded idle one, the evicted ones) for closing.
std::expected<std::vector<DocHandle>, GatewayError> insert_record(DocCache& cache,
                                                                  const DocHandle& doc,
                                                                  std::uint64_t generation) {
  std::lock_guard lock(cache.mutex);
  // Checked under the same lock as the insertion, so a wipe either sees this record and takes it
  // or has already raised the generation.
  if (cache.generation != generation) {
    return std::unexpected(GatewayError::invalid_argument("the document cache was cleared"));
  }
  std::vector<DocHandle> taken;
  cache.docs[doc->doc_id] = doc;
  // A path seen for the first time gets an empty string from operator[], so an empty `older` means
  // there was no earlier record.
  const std::string older = std::exchange(cache.by_key[doc->key], doc->doc_id);
  if (!older.empty() && older != doc->doc_id) {
    if (auto old = cache.docs.find(older); old != cache.docs.end()) {
      bool idle = false;
      {
        std::lock_guard old_lock(old->second->mutex);
        // A superseded record still in use stays reachable by its id; doc_cache_release takes it
        // out with its last hold.
        idle = old->second->users == 0;
      }
      if (idle) {
        taken.push_back(old->second);
        cache.docs.erase(old);
      }
    }
  }
  // Runs after the insertion, so the new record's bytes are already in the sum.
  auto evicted = evict_idle_docs(cache, doc->doc_id);
  taken.insert(taken.end(), evicted.begin(), evicted.end());
  return taken;
}

// Sends the opener its first event and makes it a listener; whether the fill is to start.
bool attach_listener(CachedDoc& doc, const shell::Channel& on_progress) {
  std::lock_guard lock(doc.mutex);
  doc_progress_write(on_progress, doc_progress_json(doc));
  doc.listeners.push_back(on_progress);
  return doc.filling;
}

struct RangeLook {
  std::optional<std::string> error;
  bool ready = false;
  int demand_tasks = 0;  // to start now, already counted in `demand_fills`
};

// Whether the chunks [first, last) are on disk; else queues the missing ones first and counts
// the demand tasks to start.
RangeLook look_at_range(CachedDoc& doc, std::size_t first, std::size_t last) {
  RangeLook look;
  std::lock_guard lock(doc.mutex);
  // Comes before the chunk check, so a failed or closed record refuses even a range that is on
  // disk.
  if (doc.error) {
    look.error = *doc.error;
    return look;
  }
  // Refreshed on each pass of a waiting read, which keeps the record recent in the eviction order.
  doc.last_used = doc.clock.steady_now();
  std::vector<std::size_t> missing;
  bool all_done = true;
  for (std::size_t c = first; c < last; ++c) {
    const ChunkState state = doc.chunks.states[c];
    if (state != ChunkState::Done) all_done = false;
    // A Fetching chunk already belongs to a task, so it only has to be waited for. Queueing it
    // again would gain nothing.
    if (state == ChunkState::Missing) missing.push_back(c);
  }
  look.ready = all_done;
  if (all_done || missing.empty()) return look;
  // Pushed from last to first, so missing chunks 3, 4, 5 end up in that order at the front and can
  // be claimed as one run. A later pass may queue them again, which `wanted` allows.
  for (auto c = missing.rbegin(); c != missing.rend(); ++c) requeue_front(doc.chunks, *c);
  // Tops the count up to the ceiling: with 1 counted it asks for 3 more, with 4 for none. Counting
  // under the lock keeps two readers from each starting a full set.
  while (doc.demand_fills < kDemandTasks) {
    ++doc.demand_fills;
    ++look.demand_tasks;
  }
  return look;
}

struct SaveLook {
  std::optional<std::string> error;
  bool complete = false;
  bool start_fill = false;
};

// Whether the record is ready to copy; else notes the use and claims the background fill when
// nothing fills it.
SaveLook look_for_save(CachedDoc& doc) {
  SaveLook look;
  std::lock_guard lock(doc.mutex);
  if (doc.error) {
    look.error = *doc.error;
    return look;
  }
  look.complete = doc.complete();
  // A complete record returns here without its last use being updated.
  if (look.complete) return look;
  doc.last_used = doc.clock.steady_now();
  // Covers a record opened without a fill, which nothing else would complete.
  if (!doc.filling) {
    doc.filling = true;
    look.start_fill = true;
  }
  return look;
}

// doc_save_as once the record is held: the dialog, the wait for the last chunk, the copy.
boost::asio::awaitable<shell::Outcome> save_held(DocHandle doc, std::string filename,
                                                 std::uint64_t generation, DocCache& cache,
                                                 platform::Dialogs& dialogs) {
  std::optional<std::filesystem::path> chosen =
      co_await platform::dialog_save_file(dialogs, sanitize_file_name(filename));
  // A cancelled dialog is an ordinary answer, false, and not an error.
  if (!chosen) co_return shell::Answer::raw_json("false");
  async::Deadline stalled(doc->clock);
  for (;;) {
    // Read before the look. If it is 7 and a chunk finishes right after the look, the epoch
    // becomes 8 and the wait for a change after 7 ends at once; read later, that change would be
    // missed.
    const std::uint64_t seen = doc->changed.epoch();
    const SaveLook look = look_for_save(*doc);
    if (look.error) {
      co_return failure(
          GatewayError::network(fmt::format("document unavailable: {}", *look.error)));
    }
    if (look.complete) break;
    if (look.start_fill) doc_cache_fill_start(doc, FillMode::kBackground, kBackgroundTasks);
    // Armed again on each pass, so a slow download that keeps finishing chunks may take far longer
    // than the limit.
    stalled.arm(doc->clock.steady_now() + kWaitLimit);
    const std::size_t woke =
        co_await async::wait_any(doc->changed.when_notified_after(seen), stalled.when_reached());
    // Index 1 is the second awaitable, the deadline.
    if (woke == 1) co_return failure(GatewayError::network("document download stalled"));
  }
  // A wipe raises the generation before it closes the records, so this also stops a save whose
  // record is complete but not yet marked closed.
  if (auto same = doc_cache_check_generation(cache, generation); !same) {
    co_return failure(same.error());
  }
  // A new file beside the target, renamed over it once whole: a failed copy keeps what was there.
  auto copy = [doc, target = std::move(*chosen)] {
    // The job owns a handle to the record, which keeps this descriptor open until the copy ends.
    const int source = doc->file.get();
    return file_contents_replace(target, [source](int fd) { return fd_copy_all(source, fd); });
  };
  // Copies the whole document, which can be large, so it does not go through the blocking_step
  // used for short file work.
  auto copied = co_await long_blocking_step(std::move(copy));
  // Two layers: the outer error means the job itself failed, the inner one carries the system's
  // error from the copy.
  if (!copied) co_return failure(GatewayError::invalid_argument(copied.error()));
  if (!*copied) {
    co_return failure(GatewayError::invalid_argument(
        fmt::format("could not save: {}", os_error_text(copied->error()))));
  }
  co_return shell::Answer::raw_json("true");
}

std::vector<DocHandle> take_every_record(DocCache& cache) {
  std::lock_guard lock(cache.mutex);
  // Raised under the same lock that empties the tables, so an open that noted the old number
  // cannot insert its record afterwards. Records are taken whether or not they have users.
  ++cache.generation;
  cache.by_key.clear();
  std::vector<DocHandle> taken;
  // Leaves null handles in the map, which is cleared before the lock is released, so nobody can
  // find one.
  for (auto& [id, doc] : cache.docs) taken.push_back(std::move(doc));
  cache.docs.clear();
  return taken;
}

}  // namespace

// A successful open leaves the page with one hold: a new record starts with `users` at 1 and a
// reused one is raised by 1. Each open therefore needs its own doc_close.
boost::asio::awaitable<shell::Outcome> doc_open(DocRef doc_ref,
                                                std::optional<std::uint64_t> size_hint,
                                                std::optional<bool> fill_arg,
                                                shell::Channel on_progress,
                                                std::shared_ptr<gateway::GatewayState> gateway,
                                                std::shared_ptr<DocCache> cache, shell::App app) {
  auto key = doc_ref_key(doc_ref);
  if (!key) co_return failure(key.error());
  const bool fill = fill_arg.value_or(true);

  std::uint64_t generation = 0;
  if (auto reused = reuse_record(*cache, *key, size_hint, fill, on_progress, generation)) {
    co_return shell::Answer::raw_json(std::move(*reused));
  }

  RequestSource source{*key, gateway->endpoints, gateway->token};
  // No lock is held during the download, so two opens of one path can both get here. Each makes
  // its own record, and the path ends up naming the one inserted last.
  auto first = co_await fetch_first_chunk(source, *cache);
  if (!first) {
    co_return failure(
        GatewayError::network(fmt::format("document download failed: {}", first.error())));
  }

  auto folder = doc_cache_dir(app);
  if (!folder) co_return failure(folder.error());
  const std::string doc_id = new_doc_id();
  const std::filesystem::path path = *folder / (doc_id + ".bin");
  const std::uint64_t size = first->size;
  auto create = [&path, &first, size] { return create_cache_file(path, first->bytes, size); };
  auto created = co_await blocking_step(std::move(create));
  // Either failure can leave a partly made file behind. No record will own it, so it is removed
  // here.
  if (!created || !*created) {
    auto remove = [&path] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    };
    (void)co_await blocking_step(std::move(remove));
  }
  if (!created) co_return failure(GatewayError::invalid_argument(created.error()));
  if (!*created) {
    co_return failure(GatewayError::invalid_argument(
        fmt::format("could not create the cache file: {}", created->error())));
  }
  // The chunk is on disk now. Assigning a new string gives the memory back, up to 1 MiB, for the
  // rest of the open.
  first->bytes = std::string();

  auto doc = std::make_shared<CachedDoc>(doc_id, *key, path, std::move(source), size,
                                         std::move(**created), cache->clock(), cache->random());
  const bool complete = first_chunk_done(*doc, fill);

  auto taken = insert_record(*cache, doc, generation);
  if (!taken) {
    std::error_code ec;
    // The record never entered the cache, so no release or wipe would delete its file.
    std::filesystem::remove(path, ec);
    co_return failure(taken.error());
  }
  if (!taken->empty()) {
    auto close = [taken = std::move(*taken)] { doc_cache_mark_closed(taken); };
    // Waits until the closing job has ended, but its outcome is not looked at: trouble there does
    // not fail this open.
    co_await blocking_step(std::move(close));
  }

  if (attach_listener(*doc, on_progress)) {
    doc_cache_fill_start(doc, FillMode::kBackground, kBackgroundTasks);
  }
  co_return shell::Answer::raw_json(open_reply(*doc, complete));
}

boost::asio::awaitable<shell::Outcome> doc_read_range(std::string doc_id, std::uint64_t begin,
                                                      std::uint64_t end,
                                                      std::shared_ptr<DocCache> cache) {
  // Takes a handle but no hold. The record stays in memory, yet a close or wipe during the wait
  // still ends the read with "closed".
  auto found = doc_cache_lookup(*cache, doc_id);
  if (!found) co_return failure(found.error());
  const DocHandle doc = std::move(*found);
  // The first test comes first for a reason: it rules out the wrap-around of `end - begin`. Empty
  // ranges are refused as well.
  if (begin >= end || end - begin > kMaxRange || end > doc->size) {
    co_return failure(GatewayError::invalid_argument("range out of bounds"));
  }
  const std::size_t first = static_cast<std::size_t>(begin / kChunkSize);
  // One past the last chunk touched. For the bytes from 1.5 MiB to 2 MiB, `first` is 1 and `last`
  // is 2; one byte more makes `last` 3.
  const std::size_t last = chunk_count(end);
  async::Deadline stalled(doc->clock);
  for (;;) {
    const std::uint64_t seen = doc->changed.epoch();
    const RangeLook look = look_at_range(*doc, first, last);
    if (look.error) {
      co_return failure(
          GatewayError::network(fmt::format("document unavailable: {}", *look.error)));
    }
    if (look.ready) break;
    doc_cache_fill_start(doc, FillMode::kDemand, look.demand_tasks);
    stalled.arm(doc->clock.steady_now() + kWaitLimit);
    const std::size_t woke =
        co_await async::wait_any(doc->changed.when_notified_after(seen), stalled.when_reached());
    if (woke == 1) {
      co_return failure(GatewayError::network("document download stalled"));
    }
  }
  // Allocated only once the chunks are on disk, so a waiting read does not tie up as much as 64
  // MiB. Done is final, so the chunks stay readable without the lock.
  shell::Bytes bytes(static_cast<std::size_t>(end - begin));
  auto read = [&doc, &bytes, begin] {
    return read_range_blocking(*doc, begin, std::span<std::uint8_t>(bytes));
  };
  auto done = co_await blocking_step(std::move(read));
  if (!done) co_return failure(GatewayError::invalid_argument(done.error()));
  if (!*done) {
    co_return failure(GatewayError::invalid_argument(fmt::format("cache read: {}", done->error())));
  }
  co_return shell::Answer::raw_bytes(std::move(bytes));
}

boost::asio::awaitable<shell::Outcome> doc_save_as(std::string doc_id, std::string filename,
                                                   std::shared_ptr<DocCache> cache,
                                                   std::shared_ptr<platform::Dialogs> dialogs) {
  // Read before the hold is taken. The other way round, a wipe between the two would go unnoticed
  // by the later check.
  const std::uint64_t generation = doc_cache_generation(*cache);
  auto pinned = doc_cache_pin(*cache, doc_id);
  if (!pinned) co_return failure(pinned.error());
  shell::Outcome outcome =
      co_await save_held(std::move(*pinned), std::move(filename), generation, *cache, *dialogs);
  // save_held has many exits, and they all come through here, so the hold is given back whether
  // the save worked, failed or was cancelled. After a wipe there is nothing left to release.
  doc_cache_release_closing(*cache, doc_id);
  co_return outcome;
}

boost::asio::awaitable<shell::Outcome> doc_close(std::string doc_id,
                                                 std::shared_ptr<DocCache> cache) {
  // Null covers an unknown id, a record others still hold and one kept for reuse. The command
  // succeeds in all three cases, so closing twice is no error.
  DocHandle doc = doc_cache_release(*cache, doc_id);
  if (doc) {
    auto close = [doc] { doc_cache_mark_closed({doc}); };
    auto closed = co_await blocking_step(std::move(close));
    if (!closed) co_return failure(GatewayError::invalid_argument(closed.error()));
  }
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> doc_cache_wipe(std::shared_ptr<DocCache> cache,
                                                      shell::App app) {
  // Done before the first wait, so a lookup from here on finds none of the old records even while
  // their files are still being deleted.
  std::vector<DocHandle> taken = take_every_record(*cache);
  auto open_in = open_in_dir_path(app);
  std::optional<std::filesystem::path> open_in_folder;
  // Without this folder the records are still closed and only the removal of the open-in copies is
  // skipped.
  if (open_in) open_in_folder = std::move(*open_in);
  auto wipe = [taken = std::move(taken), open_in_folder] {
    doc_cache_mark_closed(taken);
    if (open_in_folder) open_in_remove_doc_copies(*open_in_folder);
  };
  auto wiped = co_await blocking_step(std::move(wipe));
  if (!wiped) co_return failure(GatewayError::invalid_argument(wiped.error()));
  co_return shell::Answer::null();
}

}  // namespace tessary::doc_cache
