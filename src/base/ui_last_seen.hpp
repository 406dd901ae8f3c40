#pragma once

#include <atomic>
#include <cstdint>

namespace tessary {

// The main window's last sign of life, in whole seconds of Unix time; 0 until the page first
// reports. One cell for the whole process: the page's reports store into it, the hang watchdog
// and the "x-tessary-ui-age" request header load from it (plain atomic stores and loads).
std::atomic<std::uint64_t>& ui_last_seen_secs();

}  // namespace tessary
