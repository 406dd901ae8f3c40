/*
 * Keeps a small JSON record of the running process on disk, so that a later start can tell from it
 * how the earlier run stood. Writing and removing share one process-wide cell behind a mutex and
 * do nothing until its state is set. The writer compares the new marker with the last one that
 * reached the disk and skips an equal one. Loading gives back raw bytes under a size limit;
 * parsing them is a separate step that follows it.
 */
#include "hang/run_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_contents_replace.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "shell/app_paths.hpp"

namespace tessary::hang {
namespace {

constexpr std::string_view kLog = "app_lib::hang";

void write_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    json::write_u64(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

std::string run_marker_json(const RunMarker& marker) {
  std::string out = "{\"pid\":";
  json::write_u64(out, marker.pid);
  out += ",\"version\":";
  json::write_string(out, marker.version);
  out += ",\"hung_since\":";
  write_optional(out, marker.hung_since);
  out += ",\"hung_seen_at\":";
  write_optional(out, marker.hung_seen_at);
  out += '}';
  return out;
}

std::optional<std::filesystem::path> run_marker_path(std::string_view identifier) {
  auto paths = shell::app_paths(identifier, shell::process_env);
  if (!paths) return std::nullopt;
  return paths->app_data_dir / kRunMarkerFileName;
}

std::expected<RunMarker, std::string> run_marker_read(std::string_view bytes) {
  auto marker = json::read_record<RunMarker>(bytes);
  if (!marker) return std::unexpected(marker.error().message);
  return std::move(*marker);
}

std::optional<std::string> run_marker_load(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the fstat below
  // can refuse it; O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kRunMarkerMaxBytes)) {
    return std::nullopt;
  }
  // One byte more than allowed tells a file that grew since fstat from one that fits.
  std::string bytes(kRunMarkerMaxBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file or until
  // the spare byte is filled too.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kRunMarkerMaxBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

RunMarkerCell& run_marker_cell() {
  static RunMarkerCell* cell = new RunMarkerCell();  // never destroyed: exit paths remove the file
  return *cell;
}

void run_marker_write(bool hung, std::uint64_t hang_start_ms, std::uint64_t now_ms) {
  RunMarkerCell& cell = run_marker_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.state || !cell.state->enabled) return;
  RunMarkerState& state = *cell.state;
  std::uint64_t seen = now_ms;
  if (hung && state.last_written && state.last_written->hung_since == hang_start_ms &&
      state.last_written->hung_seen_at) {
    const std::uint64_t last_seen = *state.last_written->hung_seen_at;
    // A clock that stepped back counts as no time passed instead of wrapping to a huge unsigned
    // difference. With 10000 last seen, 11999 gives 1999 and keeps 10000, so the marker stays
    // equal; 12000 gives 2000 and moves on.
    const std::uint64_t since = now_ms > last_seen ? now_ms - last_seen : 0;
    if (since < kHungSeenRefreshMs) seen = last_seen;
  }
  RunMarker marker{.pid = state.pid, .version = state.version};
  if (hung) {
    marker.hung_since = hang_start_ms;
    marker.hung_seen_at = seen;
  }
  if (state.last_written == marker) return;
  if (auto written = own_file_replace(state.path, run_marker_json(marker)); !written) {
    if (!state.write_failure_logged) {
      log::warn(kLog, "hang: run marker write failed (retrying each second): {}", written.error());
      state.write_failure_logged = true;
    }
    // last_written still holds the older marker here, so the next call compares unequal and tries
    // again.
    return;
  }
  state.last_written = std::move(marker);
  state.write_failure_logged = false;
}

void run_marker_remove() {
  RunMarkerCell& cell = run_marker_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.state) return;
  cell.state->enabled = false;
  // Without this reset, a writer enabled again would find its marker equal to the deleted one and
  // skip the write.
  cell.state->last_written.reset();
  std::error_code ignored;
  std::filesystem::remove(cell.state->path, ignored);
}

}  // namespace tessary::hang
