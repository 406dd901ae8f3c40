/*
 * Keeps the table of cached documents and decides how long each record lives. A record is found by
 * id or by request path, held through its `users` count, and taken out by eviction or by the last
 * release once its path names another record. Taking out happens under the cache lock;
 * doc_cache_mark_closed then does the slow part, waking waiters and deleting the file, on records
 * the table no longer has. The generation number lets a long operation notice that a wipe came
 * while it was waiting.
 */
#include "doc_cache/doc_cache.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "base/async/blocking.hpp"
#include "base/log.hpp"
#include "doc_cache/open_in_folder.hpp"

namespace tessary::doc_cache {
namespace {

constexpr std::chrono::milliseconds kProgressInterval{100};

// The bytes a record counts against the budget: its whole size while its fill runs.
std::uint64_t counted_bytes(CachedDoc& doc) {
  std::lock_guard lock(doc.mutex);
  // A running fill will end up using the full size, so it is charged in advance: a 10 MiB document
  // with 1 MiB received counts 10 MiB while filling, but 1 MiB once the fill has failed.
  if (doc.filling && !doc.error) return doc.size;
  return std::min(doc.chunks.received, doc.size);
}

}  // namespace

// `last_used` copies `last_progress`, which works only while the class declares `last_progress`
// first. `users` starts at 1, so the creator already has a hold.
CachedDoc::CachedDoc(std::string doc_id_in, std::string key_in, std::filesystem::path path_in,
                     RequestSource source_in, std::uint64_t size_in, UniqueFd file_in,
                     async::Clock& clock_in, RandomSource random_in)
    : doc_id(std::move(doc_id_in)),
      key(std::move(key_in)),
      path(std::move(path_in)),
      source(std::move(source_in)),
      size(size_in),
      file(std::move(file_in)),
      clock(clock_in),
      random(std::move(random_in)),
      chunks(chunk_map_new(size_in)),
      last_progress(clock_in.steady_now()),
      last_used(last_progress) {}

DocCache::DocCache(async::Clock& clock, RandomSource random, std::uint64_t budget)
    : clock_(clock), random_(std::move(random)), budget_(budget) {}

std::expected<std::filesystem::path, gateway::GatewayError> doc_cache_dir(const shell::App& app) {
  auto paths = app.paths();
  if (!paths) {
    return std::unexpected(
        gateway::GatewayError::invalid_argument(fmt::format("no cache dir: {}", paths.error())));
  }
  return paths->app_local_data_dir / kDocCacheFolder;
}

std::string doc_progress_json(const CachedDoc& doc) {
  const char* state = doc.error ? "failed" : doc.complete() ? "done" : "filling";
  return fmt::format(R"({{"received":{},"total":{},"state":"{}"}})", doc.chunks.received, doc.size,
                     state);
}

bool doc_progress_write(const shell::Channel& channel, const std::string& event) {
  return channel.send_json(event).has_value();
}

void broadcast_progress(CachedDoc& doc, bool force) {
  const auto now = doc.clock.steady_now();
  // A throttled event is dropped, not postponed. Events carry running totals, so the next one sent
  // makes up for it; failure and completion skip the throttle because no later event need follow
  // them.
  if (!doc.error && !doc.complete() && !force && now - doc.last_progress < kProgressInterval) {
    return;
  }
  doc.last_progress = now;
  const std::string event = doc_progress_json(doc);
  // The predicate does the sending, so one pass both delivers the event and removes the channels
  // that refused it.
  std::erase_if(doc.listeners,
                [&](const shell::Channel& channel) { return !doc_progress_write(channel, event); });
}

std::vector<DocHandle> evict_idle_docs(DocCache& cache, std::string_view new_doc_id) {
  struct Candidate {
    DocHandle doc;
    async::Clock::SteadyTime last_used;
    std::uint64_t bytes = 0;
  };
  std::uint64_t sum = 0;
  std::vector<Candidate> candidates;
  for (const auto& [id, doc] : cache.docs) {
    // counted_bytes takes and releases the record's lock itself, so it has to run before the lock
    // below: the mutex is not recursive.
    const std::uint64_t bytes = counted_bytes(*doc);
    sum += bytes;
    // The new record adds to the sum but is never a candidate, so it may push out older ones.
    if (id == new_doc_id) continue;
    std::lock_guard lock(doc->mutex);
    if (doc->users == 0) candidates.push_back({doc, doc->last_used, bytes});
  }
  std::ranges::sort(candidates, {}, &Candidate::last_used);
  std::vector<DocHandle> taken;
  for (auto& candidate : candidates) {
    // With a 2.0 GiB budget, a 2.5 GiB sum and idle records of 0.3 and 0.4 GiB, the first leaves
    // 2.2, the second 1.8, and the loop stops. If the idle records run out first, the sum stays
    // over budget.
    if (sum <= cache.budget()) break;
    cache.docs.erase(candidate.doc->doc_id);
    // The path may already name a newer record, whose entry has to stay.
    if (auto named = cache.by_key.find(candidate.doc->key);
        named != cache.by_key.end() && named->second == candidate.doc->doc_id) {
      cache.by_key.erase(named);
    }
    sum -= std::min(sum, candidate.bytes);
    taken.push_back(std::move(candidate.doc));
  }
  return taken;
}

void doc_cache_mark_closed(const std::vector<DocHandle>& records) {
  for (const DocHandle& doc : records) {
    {
      std::lock_guard lock(doc->mutex);
      doc->closed = true;
      // Set before the waiters are woken, so that they find the error when they look. An earlier
      // download error is kept.
      if (!doc->error) doc->error = "closed";
      doc->listeners.clear();
    }
    doc->changed.notify_all();
    std::error_code ec;
    // Only the name goes: a holder of the record can still read through its open descriptor. A
    // failed removal is ignored.
    std::filesystem::remove(doc->path, ec);
  }
}

std::expected<DocHandle, gateway::GatewayError> doc_cache_lookup(DocCache& cache,
                                                                 std::string_view doc_id) {
  std::lock_guard lock(cache.mutex);
  if (auto found = cache.docs.find(doc_id); found != cache.docs.end()) return found->second;
  return std::unexpected(
      gateway::GatewayError::invalid_argument("no such document (closed or wiped)"));
}

std::expected<DocHandle, gateway::GatewayError> doc_cache_pin(DocCache& cache,
                                                              std::string_view doc_id) {
  auto doc = doc_cache_lookup(cache, doc_id);
  if (!doc) return doc;
  std::lock_guard lock((*doc)->mutex);
  ++(*doc)->users;
  return doc;
}

DocHandle doc_cache_release(DocCache& cache, std::string_view doc_id) {
  std::lock_guard lock(cache.mutex);
  const auto found = cache.docs.find(doc_id);
  if (found == cache.docs.end()) return nullptr;
  DocHandle doc = found->second;
  std::uint64_t before = 0;
  {
    std::lock_guard doc_lock(doc->mutex);
    before = doc->users;
    // Stops at 0, so one release too many cannot wrap the unsigned count.
    doc->users = before == 0 ? 0 : before - 1;
  }
  const auto named = cache.by_key.find(doc->key);
  const bool still_named = named != cache.by_key.end() && named->second == doc->doc_id;
  // A record its path still names stays cached with no users, ready for reuse or eviction. One
  // that was superseded goes with its last hold.
  if (before > 1 || still_named) return nullptr;
  cache.docs.erase(found);
  return doc;
}

void doc_cache_release_closing(DocCache& cache, std::string_view doc_id) {
  DocHandle left = doc_cache_release(cache, doc_id);
  if (!left) return;
  async::spawn_blocking([left = std::move(left)] { doc_cache_mark_closed({left}); });
}

std::uint64_t doc_cache_generation(DocCache& cache) {
  std::lock_guard lock(cache.mutex);
  return cache.generation;
}

std::expected<void, gateway::GatewayError> doc_cache_check_generation(DocCache& cache,
                                                                      std::uint64_t captured) {
  if (doc_cache_generation(cache) == captured) return {};
  return std::unexpected(
      gateway::GatewayError::invalid_argument("signed out while the document was being opened"));
}

void doc_cache_worker(std::optional<std::filesystem::path> folder,
                      std::optional<std::filesystem::path> open_in_folder) {
  if (folder) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    // A folder that does not exist is no failure. After any other error the open-in copies are
    // still removed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kLog, "[doc-cache] wipe failed: {}", ec.message());
    }
  }
  if (open_in_folder) open_in_remove_doc_copies(*open_in_folder);
}

}  // namespace tessary::doc_cache
