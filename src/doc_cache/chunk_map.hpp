#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tessary::doc_cache {

// Every chunk but the last of a document is this long.
inline constexpr std::uint64_t kChunkSize = 1'048'576;
// The largest total a document may claim (64 GiB). A Content-Range above it is refused before
// any record, map or file is made for it: the map costs memory per chunk and the cache file is
// made at its full length.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 36;

enum class ChunkState : std::uint8_t {
  Missing,   // no task owns it and its bytes are not in the cache file
  Fetching,  // claimed by one fill task
  Done,      // written to the cache file; final
};

// Which chunks of one document are on disk, being fetched or missing, and which are wanted
// first. Guarded by its record's lock; no operation waits.
struct ChunkMap {
  std::vector<ChunkState> states{};
  // Fetched before the sequential scan; may hold stale indices and duplicates.
  std::deque<std::size_t> wanted{};
  std::uint64_t size = 0;
  std::size_t cursor = 0;
  std::uint64_t received = 0;  // bytes of the Done chunks
};

// A half-open range [begin, end) of chunk indices, every one of them Fetching.
struct ChunkRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ChunkRun&, const ChunkRun&) = default;
};

// ceil(size / kChunkSize).
std::size_t chunk_count(std::uint64_t size);
// The byte range [begin, end) of chunk `index`.
std::uint64_t chunk_begin(std::size_t index);
std::uint64_t chunk_end(std::uint64_t size, std::size_t index);

// All chunks Missing; `wanted` holds chunk 0 and, when there is more than one chunk, the last.
ChunkMap chunk_map_new(std::uint64_t size);
// Marks a chunk Done and counts its bytes, once.
void mark_chunk_done(ChunkMap& map, std::size_t index);
// A run from the front of `wanted`, at most `limit` chunks long; stale front entries are
// dropped. A front index that is the run's next chunk but not Missing ends the run and stays.
std::optional<ChunkRun> claim_wanted(ChunkMap& map, std::size_t limit);
// The next run of up to 8 Missing chunks from `cursor`, else from chunk 0.
std::optional<ChunkRun> claim_sequential(ChunkMap& map);
// Puts the index at the front of `wanted`.
void requeue_front(ChunkMap& map, std::size_t index);

}  // namespace tessary::doc_cache
