#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "uploads/file_token.hpp"
#include "uploads/upload_manager.hpp"

namespace tessary::uploads {

inline constexpr std::string_view kUploadsLogTarget = "app_lib::uploads";

// The wall clock in FILETIME ticks.
FileTime wall_clock_filetime(const async::Clock& clock);

// Whole seconds of the gap between two wall-clock readings when it is strictly more than 20 s
// (the process did not run for a while); none otherwise, and for a clock that went back.
std::optional<std::uint64_t> wake_gap_seconds(FileTime previous, FileTime now);

// Reads the wall clock every 5 s; after a gap it logs the wake and wakes the resume waiters,
// then the retry waiters. Never ends.
boost::asio::awaitable<void> uploads_wake_watch(std::shared_ptr<UploadManager> manager);

}  // namespace tessary::uploads
