#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_contents_replace.hpp"
#include "doc_cache/doc_cache.hpp"
#include "gateway/gateway_error.hpp"
#include "platform/opener.hpp"
#include "shell/app.hpp"

// Open-in copies: real files under the application's cache folder that other applications may
// read, laid out as open-in / group / version / file name. Copies of cached documents have the
// group "doccache-{FNV-1a 64 of the key}" and the version "s{size}".
namespace tessary::open_in {

inline constexpr std::string_view kLog = "app_lib::open_in";
// The longest group or version segment, in characters.
inline constexpr std::size_t kSegmentMaxChars = 80;
// The temporary name of a copy being written, followed by a random UUID.
inline constexpr std::string_view kPartialPrefix = ".partial-";

// The open-in folder of the application's cache folder (not created), or invalid_argument
// "no cache dir: {}" with the resolver's reason.
std::expected<std::filesystem::path, gateway::GatewayError> open_in_dir(const shell::App& app);

// One path segment: ASCII letters, digits and '-' stay, every other character becomes '_';
// at most 80 characters; "_" for an empty text.
std::string open_in_sanitize_name(std::string_view text);

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);
// "doccache-" and the hash of `key` as 16 lower-case hex digits.
std::string doc_copy_group(std::string_view key);
// "s" and the size in bytes.
std::string doc_copy_version(std::uint64_t size);

// folder / segment(group) / segment(version) / sanitize_file_name(name).
std::filesystem::path open_in_copy_path(const std::filesystem::path& folder, std::string_view group,
                                        std::string_view version, std::string_view name);

// Whether `kind` (lower case, no dot) is one of the 16 kinds opened outside the app.
bool open_in_kind_known(std::string_view kind);
// Whether the file name's kind (after its last '.', ASCII lower-cased; none when that '.' is
// the first character) is one of the kinds opened outside the app.
bool open_in_kind_allowed(std::string_view file_name);
// The same for a path's file name; a name that is not UTF-8 has no kind.
bool open_in_path_kind_allowed(const std::filesystem::path& path);

// The canonical path of `path` when it is a plain file (no folder, no link) strictly inside the
// canonical open-in folder and of an allowed kind. Blocking. Failures (invalid_argument): "path is
// not an open-in copy", "open-in cache unavailable: {}", "this kind of file is not opened outside
// the app".
std::expected<std::filesystem::path, gateway::GatewayError> open_in_copy_check(
    const std::filesystem::path& folder, const std::filesystem::path& path);

// Makes `target` a copy of the whole file `source` unless it exists: the bytes go to a
// ".partial-" file beside it, renamed into place under the cache's lock only while no wipe came
// since `generation`; the partial file goes on every failure. Answers open_in_copy_check of the
// target. Blocking.
std::expected<std::filesystem::path, gateway::GatewayError> open_in_copy_blocking(
    int source, const std::filesystem::path& target, const std::filesystem::path& folder,
    std::uint64_t generation, doc_cache::DocCache& cache);

// Writes a new copy at `target` through the one replace helper: a ".partial-{random UUID}" file
// beside it (its folder created with the missing parents, owner-only) filled by `fill`, flushed
// to the disk and moved over the target by `place` (a rename when empty); the partial file goes
// on every failure. Failures: "copy path has no parent", "could not create the copy dir: {}",
// "could not write the copy: {}", "could not place the copy: {}". Blocking.
std::expected<void, gateway::GatewayError> open_in_copy_write(const std::filesystem::path& target,
                                                              const FileFill& fill,
                                                              const FilePlace& place = {});

// "this kind of file is not opened outside the app".
gateway::GatewayError open_in_kind_refused();

}  // namespace tessary::open_in
