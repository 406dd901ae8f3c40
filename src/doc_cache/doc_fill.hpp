#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "doc_cache/doc_cache.hpp"

namespace tessary::doc_cache {

enum class FillMode {
  kBackground,  // the whole document: wanted chunks first, then the sequential scan
  kDemand,      // only the wanted chunks; counted in `demand_fills`
};

// One fill task: claims runs, fetches each with one ranged request, writes every chunk the
// moment it is whole and gives a failed run back. Ends when nothing is left to claim or the
// record failed or closed; a demand task lowers `demand_fills` as it ends.
boost::asio::awaitable<void> doc_cache_fill(DocHandle doc, FillMode mode);

// Starts `count` fill tasks on the current runtime, each on a strand of its own; none is
// awaited. Call from a runtime worker.
void doc_cache_fill_start(const DocHandle& doc, FillMode mode, int count);

// Writes the bytes at `offset` of the record's file; the text of the I/O error.
std::expected<void, std::string> write_chunk_blocking(const CachedDoc& doc, std::uint64_t offset,
                                                      std::span<const char> bytes);
// Fills `out` with the bytes of the record's file from `begin` on; the text of the I/O error.
std::expected<void, std::string> read_range_blocking(const CachedDoc& doc, std::uint64_t begin,
                                                     std::span<std::uint8_t> out);

}  // namespace tessary::doc_cache
