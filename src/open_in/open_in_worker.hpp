#pragma once

#include <chrono>
#include <filesystem>

#include "base/async/clock.hpp"

namespace tessary::open_in {

// The age past which a version folder of open-in copies is removed at start.
inline constexpr std::chrono::seconds kCopyMaxAge{2'592'000};

// The start-up clean-up of the open-in folder: in every top-level folder whose name does not
// begin with '.', removes the version folders (not links) last written more than 30 days before
// the clock's wall time (and not after it), then the top-level folder once it is empty. Logs
// "open-in: evicted {} stale copies" when it removed any. Every failure is passed over. Blocking;
// runs once on a plain thread of its own.
void open_in_worker(std::filesystem::path folder, const async::Clock& clock);

}  // namespace tessary::open_in
