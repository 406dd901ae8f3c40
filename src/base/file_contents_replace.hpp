#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd_write_all.hpp"

namespace tessary {

// Fills a new file through its descriptor; the system's errno on failure.
using FileFill = std::function<std::expected<void, int>(int fd)>;

// Names the new file in the target's folder, or fails with an errno.
using TempName = std::function<std::expected<std::string, int>()>;
// Moves the filled new file over the target, or fails with an errno (the target is then left as
// it was).
using FilePlace = std::function<std::expected<void, int>(const std::filesystem::path& temp,
                                                         const std::filesystem::path& target)>;

// How file_contents_replace treats the target. The defaults are a person's save: a new file gets
// 0666 narrowed by the umask, an existing one keeps its permission bits, a symbolic link is
// written through to its target, and a file the person may not write is refused (EACCES), as a
// write in place would be. The state files ask for an owner-only file, no link following, the
// permission check left out, and the folder flushed after the rename. A file whose new content
// has a fixed kind of name, or whose move into place must wait for a lock, names `temp_name`
// and `place` (by default ".{16 hex}.part" and rename(2)).
struct ReplaceOptions {
  mode_t create_mode = 0666;
  bool keep_existing_mode = true;
  bool follow_links = true;
  bool refuse_unwritable = true;
  bool sync_folder = false;
  TempName temp_name = {};
  FilePlace place = {};
};

// The options of a file only this program writes: owner-only, never through a link.
inline const ReplaceOptions kPrivateFileReplace{.create_mode = 0600,
                                                .keep_existing_mode = false,
                                                .follow_links = false,
                                                .refuse_unwritable = false,
                                                .sync_folder = false};

// The one way the program replaces a file. Replaces the whole content of the file at `path`, or
// creates it: `fill` writes into a new file of a short unique name (".{16 hex}.part", whatever the
// target's name, so any name the file system takes can be saved, unless `temp_name` names it) in
// the same folder, created
// exclusively, which is flushed to disk and renamed over the path, so a failed write leaves the
// old content whole. On every failure the new file is removed and the error is the system's errno.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               const FileFill& fill,
                                               const ReplaceOptions& options = {});

// The same with `bytes` as the new content.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               const ReplaceOptions& options = {});

// The same with `text` as the new content.
std::expected<void, int> file_contents_replace(const std::filesystem::path& path,
                                               std::string_view text,
                                               const ReplaceOptions& options = {});

// file_contents_replace of a file the program keeps for itself, after making its folder and the
// missing parents owner-only. The error names the step and the path: "cannot create {folder}:
// {reason}" or "cannot replace {path}: {reason}".
std::expected<void, std::string> own_file_replace(
    const std::filesystem::path& path, std::string_view text,
    const ReplaceOptions& options = kPrivateFileReplace);

// Copies the whole of `source` (from offset 0, positionally, so the descriptor's own offset is
// left alone) to `target` at its current offset, in the kernel where it can.
std::expected<void, int> fd_copy_all(int source, int target);

}  // namespace tessary
