#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/unique_fd.hpp"
#include "doc_cache/chunk_map.hpp"
#include "doc_cache/range_request.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"

namespace tessary::doc_cache {

inline constexpr std::string_view kLog = "app_lib::doc_cache";
// The folder of the cache files, in the application's cache folder.
inline constexpr std::string_view kDocCacheFolder = "doc-cache";
// The sum of cached bytes above which idle records are evicted.
inline constexpr std::uint64_t kDocCacheBudget = std::uint64_t{2} << 30;

// One cached document. Shared by the cache, its fill tasks and the commands working on it.
// Lock order: the DocCache lock before a record's lock; neither is held across a wait.
struct CachedDoc {
  CachedDoc(std::string doc_id, std::string key, std::filesystem::path path, RequestSource source,
            std::uint64_t size, UniqueFd file, async::Clock& clock, RandomSource random);
  CachedDoc(const CachedDoc&) = delete;
  CachedDoc& operator=(const CachedDoc&) = delete;

  const std::string doc_id;  // 32 lowercase hex digits; the cache file's stem
  const std::string key;     // the request path
  const std::filesystem::path path;
  const RequestSource source;
  const std::uint64_t size;
  const UniqueFd file;  // every read and write is positional on this descriptor
  async::Clock& clock;
  const RandomSource random;

  std::mutex mutex;  // guards the members below
  ChunkMap chunks;
  std::vector<shell::Channel> listeners;
  std::optional<std::string> error;  // set once: the download failed for good, or "closed"
  async::Clock::SteadyTime last_progress;
  async::Clock::SteadyTime last_used;
  std::uint64_t demand_fills = 0;
  std::uint64_t users = 1;
  bool closed = false;
  bool filling = false;

  // Raised after every chunk done, the error set and the close. Read epoch() before locking to
  // look, then wait_after() it.
  async::Notify changed;

  // Under the lock.
  bool complete() const { return chunks.received == size; }
};

using DocHandle = std::shared_ptr<CachedDoc>;

// The managed state of the cache: every record by id, the record each request path reuses,
// and the generation that a wipe raises. One lock over the three, held only for short steps.
class DocCache {
 public:
  explicit DocCache(async::Clock& clock = async::system_clock(),
                    RandomSource random = default_random_source(),
                    std::uint64_t budget = kDocCacheBudget);
  DocCache(const DocCache&) = delete;
  DocCache& operator=(const DocCache&) = delete;

  async::Clock& clock() const { return clock_; }
  const RandomSource& random() const { return random_; }
  std::uint64_t budget() const { return budget_; }

  std::mutex mutex;  // guards the members below
  std::map<std::string, DocHandle, std::less<>> docs;
  std::map<std::string, std::string, std::less<>> by_key;
  std::uint64_t generation = 0;

 private:
  async::Clock& clock_;
  RandomSource random_;
  std::uint64_t budget_;
};

// `app_local_data_dir / "doc-cache"`, or invalid_argument "no cache dir: {}".
std::expected<std::filesystem::path, gateway::GatewayError> doc_cache_dir(const shell::App& app);

// {"received":N,"total":N,"state":"filling"|"done"|"failed"} of the record, under its lock.
std::string doc_progress_json(const CachedDoc& doc);
// Sends one event down one channel; false when the page's channel is gone.
bool doc_progress_write(const shell::Channel& channel, const std::string& event);
// Under the record's lock: sends the current progress to every listener when the record failed
// or is complete, when `force`, or when 100 ms passed since the last send; drops the listeners
// whose send fails.
void broadcast_progress(CachedDoc& doc, bool force);

// Under the DocCache lock: takes idle records other than `new_doc_id`, oldest use first, out of
// the cache while the counted bytes exceed the budget, and returns them for closing.
std::vector<DocHandle> evict_idle_docs(DocCache& cache, std::string_view new_doc_id);

// Closes records that have left the cache: the "closed" error, no listeners, waiters woken,
// the cache file deleted. Blocking.
void doc_cache_mark_closed(const std::vector<DocHandle>& records);

// The record, or invalid_argument "no such document (closed or wiped)".
std::expected<DocHandle, gateway::GatewayError> doc_cache_lookup(DocCache& cache,
                                                                 std::string_view doc_id);
// doc_cache_lookup, then one more hold.
std::expected<DocHandle, gateway::GatewayError> doc_cache_pin(DocCache& cache,
                                                              std::string_view doc_id);
// Gives one hold back. The record is returned (for closing) when it left the cache: when it had
// at most one hold and its key no longer names it.
DocHandle doc_cache_release(DocCache& cache, std::string_view doc_id);
// doc_cache_release; a record that left the cache is closed on the blocking pool, not waited
// for. Call it from a runtime worker.
void doc_cache_release_closing(DocCache& cache, std::string_view doc_id);
// The generation now.
std::uint64_t doc_cache_generation(DocCache& cache);
// invalid_argument "signed out while the document was being opened" when a wipe came since
// `captured` was read.
std::expected<void, gateway::GatewayError> doc_cache_check_generation(DocCache& cache,
                                                                      std::uint64_t captured);

// The start-up clean-up: deletes the cache folder (when resolved) with everything in it, then
// the open-in copies of cached documents. Runs on a plain thread.
void doc_cache_worker(std::optional<std::filesystem::path> folder,
                      std::optional<std::filesystem::path> open_in_folder);

}  // namespace tessary::doc_cache
