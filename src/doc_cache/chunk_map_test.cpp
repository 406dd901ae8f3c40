/*
 * Checks the claiming rules of ChunkMap by calling its free functions on one map at a time and
 * comparing the returned runs, the `wanted` queue, the cursor and the byte count. No thread, lock
 * or file takes part, so a test may write `states`, `wanted` and `cursor` directly to set up the
 * case it needs.
 */
#include "doc_cache/chunk_map.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tessary::doc_cache {
namespace {

constexpr std::uint64_t kMiB = kChunkSize;
using S = ChunkState;

TEST(ChunkMap, NewMapWantsTheFirstAndLastChunk) {
  struct Case {
    std::uint64_t size;
    std::size_t chunks;
    std::deque<std::size_t> wanted;
  };
  // One byte past kMiB needs a second chunk, and 2.5 MiB rounds up to 3, so the last index is 2.
  // With a single chunk, first and last are the same index, queued once.
  const Case cases[] = {
      {0, 0, {}}, {1, 1, {0}}, {kMiB, 1, {0}}, {kMiB + 1, 2, {0, 1}}, {5 * kMiB / 2, 3, {0, 2}},
  };
  for (const Case& c : cases) {
    const ChunkMap map = chunk_map_new(c.size);
    EXPECT_EQ(map.states.size(), c.chunks) << c.size;
    EXPECT_EQ(map.wanted, c.wanted) << c.size;
    EXPECT_EQ(map.received, 0u);
  }
}

TEST(ChunkMap, DoneCountsAShortLastChunkOnce) {
  ChunkMap map = chunk_map_new(2 * kMiB + 10);
  mark_chunk_done(map, 2);
  mark_chunk_done(map, 2);
  EXPECT_EQ(map.received, 10u);
  mark_chunk_done(map, 0);
  mark_chunk_done(map, 1);
  EXPECT_EQ(map.received, map.size);
}

TEST(ChunkMap, TwoAndAHalfMebibytesSplitBetweenTwoBackgroundTasks) {
  ChunkMap map = chunk_map_new(5 * kMiB / 2);
  mark_chunk_done(map, 0);
  // `wanted` is {0, 2}; chunk 0 is Done, so it is dropped as stale.
  EXPECT_EQ(claim_wanted(map, 8), (ChunkRun{2, 3}));
  EXPECT_EQ(claim_wanted(map, 8), std::nullopt);
  EXPECT_EQ(claim_sequential(map), (ChunkRun{1, 2}));
  EXPECT_EQ(claim_wanted(map, 8), std::nullopt);
  EXPECT_EQ(claim_sequential(map), std::nullopt);
}

TEST(ChunkMap, AWantedRunStopsAtTheLimitAndAtAChunkNotMissing) {
  ChunkMap map = chunk_map_new(20 * kMiB);
  map.wanted = {3, 4, 5, 6, 7, 8};
  EXPECT_EQ(claim_wanted(map, 4), (ChunkRun{3, 7}));
  EXPECT_EQ(map.wanted, (std::deque<std::size_t>{7, 8}));

  // A front index that is the next chunk but already claimed ends the run and stays queued.
  map.states[11] = S::Fetching;
  map.wanted = {10, 11, 12};
  EXPECT_EQ(claim_wanted(map, 8), (ChunkRun{10, 11}));
  EXPECT_EQ(map.wanted, (std::deque<std::size_t>{11, 12}));
  // Then the stale index is dropped and the next Missing one starts a run.
  EXPECT_EQ(claim_wanted(map, 8), (ChunkRun{12, 13}));
}

TEST(ChunkMap, SequentialScanWrapsWithoutMovingTheCursor) {
  ChunkMap map = chunk_map_new(12 * kMiB);
  map.wanted.clear();
  EXPECT_EQ(claim_sequential(map), (ChunkRun{0, 8}));
  EXPECT_EQ(map.cursor, 8u);
  EXPECT_EQ(claim_sequential(map), (ChunkRun{8, 12}));
  EXPECT_EQ(map.cursor, 12u);
  // A failed run gives chunk 2 back: found by the second search from 0.
  map.states[2] = S::Missing;
  map.cursor = 10;
  // Chunks 10 and 11 are still Fetching, so nothing is found from the cursor. The run ends at 3
  // because chunk 3 is Fetching too.
  EXPECT_EQ(claim_sequential(map), (ChunkRun{2, 3}));
  EXPECT_EQ(map.cursor, 3u);
}

TEST(ChunkMap, RequeuedChunksComeFirstInAscendingOrder) {
  ChunkMap map = chunk_map_new(8 * kMiB);
  map.wanted = {7};
  // Visits 5, 4, 3: pushing to the front in descending order leaves the queue ascending.
  for (std::size_t c = 6; c-- > 3;) {
    requeue_front(map, c);
  }
  EXPECT_EQ(map.wanted, (std::deque<std::size_t>{3, 4, 5, 7}));
  EXPECT_EQ(claim_wanted(map, 8), (ChunkRun{3, 6}));
}

}  // namespace
}  // namespace tessary::doc_cache
