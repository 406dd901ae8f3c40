#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tessary {

// Writes all of `bytes` to `fd` at its current offset: short writes go on from where they
// stopped and an interrupted write (EINTR) is tried again. Fails with the write's errno, or EIO
// where a write takes no byte at all.
std::expected<void, int> fd_write_all(int fd, std::span<const std::uint8_t> bytes);

// The same of text.
std::expected<void, int> fd_write_all(int fd, std::string_view text);

// Writes all of `bytes` to `fd` from `offset` on, leaving the file's own offset alone, with the
// same rules.
std::expected<void, int> fd_pwrite_all(int fd, std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset);

}  // namespace tessary
