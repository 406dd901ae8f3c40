#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace tessary::hang {

inline constexpr std::string_view kRunMarkerFileName = "run-marker.json";

// What "run-marker.json" says about the process that wrote it. Times are Unix milliseconds.
struct RunMarker {
  std::uint32_t pid = 0;
  std::string version{};
  std::optional<std::uint64_t> hung_since{};    // start of the current hang; none when not hung
  std::optional<std::uint64_t> hung_seen_at{};  // when the watchdog last saw it
  friend bool operator==(const RunMarker&, const RunMarker&) = default;
};

// Compact, keys in the order "pid", "version", "hung_since", "hung_seen_at".
std::string run_marker_json(const RunMarker& marker);

// "run-marker.json" in the application data folder of this identifier, or none when that folder
// cannot be named.
std::optional<std::filesystem::path> run_marker_path(std::string_view identifier);

// An object with the keys in any order ("pid" and "version" required, a missing hung field is
// none, other keys ignored, a repeated key refused) or an array of the four values in order;
// white space around it, nothing after it.
std::expected<RunMarker, std::string> run_marker_read(std::string_view bytes);

// Far above the longest marker this program writes (about 130 bytes): a longer file is not one
// of ours, and reading it whole would hold up start-up.
inline constexpr std::size_t kRunMarkerMaxBytes = 4096;

// The bytes of the marker file at `path`; none when it is missing, not a regular file, cannot be
// read or is longer than kRunMarkerMaxBytes. Never reads more than that, and never waits on a
// file that has no end (a FIFO).
std::optional<std::string> run_marker_load(const std::filesystem::path& path);

// The marker writer's state once the setup hook has armed it.
struct RunMarkerState {
  std::filesystem::path path;
  std::string version;
  std::uint32_t pid = 0;
  bool enabled = false;
  bool write_failure_logged = false;
  std::optional<RunMarker> last_written;
};

// The process-wide state behind its mutex; `state` is none until armed.
struct RunMarkerCell {
  std::mutex mutex;
  std::optional<RunMarkerState> state;
};
RunMarkerCell& run_marker_cell();

inline constexpr std::uint64_t kHungSeenRefreshMs = 2000;

// Writes this run's marker when armed and enabled, unless it would say what was last written;
// during a hang "hung_seen_at" moves on only every 2000 ms. A failure is logged once (Warn,
// "app_lib::hang") until the next success and retried by the next call.
void run_marker_write(bool hung, std::uint64_t hang_start_ms, std::uint64_t now_ms);

// Disarms writing and deletes the file (a failure to delete is ignored), so that the next start
// sees a clean exit.
void run_marker_remove();

}  // namespace tessary::hang

template <>
struct tessary::json::RecordTraits<tessary::hang::RunMarker> {
  static constexpr std::string_view kName = "RunMarker";
  static constexpr auto kFields =
      std::make_tuple(field("pid", &tessary::hang::RunMarker::pid),
                      field("version", &tessary::hang::RunMarker::version),
                      field("hung_since", &tessary::hang::RunMarker::hung_since),
                      field("hung_seen_at", &tessary::hang::RunMarker::hung_seen_at));
};
