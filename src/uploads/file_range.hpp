#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "base/async/cancel.hpp"
#include "gateway/gateway_error.hpp"
#include "uploads/upload_job.hpp"

namespace tessary::uploads {

// The largest single read of a token's file.
inline constexpr std::size_t kFileReadBytes = 1'048'576;

// "file could not be read: {}" with the operating system's text for `error` (an errno).
gateway::GatewayError file_read_failure(int error);

// Blocks: reads exactly [offset, offset + length) of `file` through `buffer`, one read of at
// most buffer.size() bytes at a time, handing each piece read to `take`. `cancel` (when given)
// is checked before every read: "cancelled". A read error, or the end of the file before the
// range's end, is "file could not be read: {}". `take` returning false ends the read early.
std::expected<void, gateway::GatewayError> file_range_read(
    const OpenFile& file, std::uint64_t offset, std::uint64_t length,
    std::span<std::uint8_t> buffer, const async::CancelReceiver* cancel,
    const std::function<bool(std::span<const std::uint8_t>)>& take);

// Blocks: the rest of the file from its current position, at most `expected` bytes. A file
// that holds more was changed after its check: "file_changed: …", without reading it all.
std::expected<std::vector<std::uint8_t>, gateway::GatewayError> file_read_whole(
    const OpenFile& file, std::uint64_t expected);

// The open file's size and last-write time must still be the entry's (or "file_changed: …");
// a failed look is "file could not be read: {}".
std::expected<void, gateway::GatewayError> open_file_unchanged(const OpenFile& file,
                                                               const FileTokenEntry& entry);

}  // namespace tessary::uploads
