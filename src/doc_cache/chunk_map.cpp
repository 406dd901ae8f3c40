/*
 * Tracks which fixed-size chunks of a document are missing, being fetched or done, and hands out
 * runs of missing ones. Queued chunks are claimed from the wanted list, the rest by a scan that
 * resumes at a cursor. Both claims mark chunks as Fetching, so later claims pass over them.
 */
#include "doc_cache/chunk_map.hpp"

#include <algorithm>

namespace tessary::doc_cache {
namespace {

constexpr std::size_t kSequentialRun = 8;

}  // namespace

std::size_t chunk_count(std::uint64_t size) {
  // Rounds up without adding to size first, which could overflow; one byte past two full chunks
  // gives 3.
  return static_cast<std::size_t>(size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0));
}

std::uint64_t chunk_begin(std::size_t index) {
  return static_cast<std::uint64_t>(index) * kChunkSize;
}

std::uint64_t chunk_end(std::uint64_t size, std::size_t index) {
  return std::min(chunk_begin(index) + kChunkSize, size);
}

ChunkMap chunk_map_new(std::uint64_t size) {
  ChunkMap map;
  map.size = size;
  map.states.assign(chunk_count(size), ChunkState::Missing);
  if (!map.states.empty()) map.wanted.push_back(0);
  // The last chunk is queued too, unless it is also the first.
  if (size > kChunkSize) map.wanted.push_back(map.states.size() - 1);
  return map;
}

void mark_chunk_done(ChunkMap& map, std::size_t index) {
  // Ignoring repeats keeps received from counting a chunk twice.
  if (index >= map.states.size() || map.states[index] == ChunkState::Done) return;
  map.states[index] = ChunkState::Done;
  map.received += chunk_end(map.size, index) - chunk_begin(index);
}

std::optional<ChunkRun> claim_wanted(ChunkMap& map, std::size_t limit) {
  while (!map.wanted.empty()) {
    const std::size_t first = map.wanted.front();
    map.wanted.pop_front();
    // Queue entries can be stale, since a sequential claim leaves them in place.
    if (first >= map.states.size() || map.states[first] != ChunkState::Missing) continue;
    map.states[first] = ChunkState::Fetching;
    ChunkRun run{first, first + 1};
    while (run.end - run.begin < limit && !map.wanted.empty() && map.wanted.front() == run.end &&
           map.states[run.end] == ChunkState::Missing) {
      map.wanted.pop_front();
      map.states[run.end] = ChunkState::Fetching;
      ++run.end;
    }
    return run;
  }
  return std::nullopt;
}

std::optional<ChunkRun> claim_sequential(ChunkMap& map) {
  const std::size_t count = map.states.size();
  std::optional<std::size_t> found;
  for (std::size_t i = map.cursor; i < count; ++i) {
    if (map.states[i] == ChunkState::Missing) {
      found = i;
      break;
    }
    // Moves past chunks that are not missing, so later scans skip them.
    map.cursor = i + 1;
  }
  if (!found) {
    // Looks again from the start for missing chunks behind the cursor.
    for (std::size_t i = 0; i < count; ++i) {
      if (map.states[i] == ChunkState::Missing) {
        found = i;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  ChunkRun run{*found, *found};
  while (run.end < count && run.end - run.begin < kSequentialRun &&
         map.states[run.end] == ChunkState::Missing) {
    map.states[run.end] = ChunkState::Fetching;
    ++run.end;
  }
  map.cursor = run.end;
  return run;
}

// Changes no state: claim_wanted drops the entry unless the chunk is Missing by then.
void requeue_front(ChunkMap& map, std::size_t index) { map.wanted.push_front(index); }

}  // namespace tessary::doc_cache
