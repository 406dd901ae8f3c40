/*
 * Carries out the front-end commands that hand open-in copies to other applications. A command
 * settles the open-in folder or checks the given path against it, does its writing on the blocking
 * pool, and lets the opener see only a canonical path that open_in_copy_check returned. Results
 * from the pool come in two layers: the outer error is the pool's own, the inner one belongs to
 * the work, and both must be looked at before the value is used. Opening a cached document also
 * depends on order: wipe generation, pin, copy, generation again, launch, release.
 */
#include "open_in/open_in_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "base/async/blocking_step.hpp"
#include "base/file_contents_replace.hpp"
#include "base/json/writer.hpp"
#include "base/os_error_text.hpp"
#include "base/private_folder.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/unique_fd.hpp"
#include "gateway/api_request.hpp"
#include "gateway/upload.hpp"
#include "open_in/open_in.hpp"

namespace tessary::open_in {
namespace {

namespace fs = std::filesystem;
using async::blocking_step;
using async::long_blocking_step;
using gateway::GatewayError;

// The longest extension apps_for_file looks at, in bytes.
constexpr std::size_t kExtensionMaxBytes = 16;
// The leading dot keeps this folder apart from the copies: a group segment has its dots turned
// into '_', so a group called ".probe" would land in "_probe".
constexpr std::string_view kProbeFolder = ".probe";

shell::Outcome failure(const GatewayError& error) { return gateway::gateway_failure(error); }

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

// Hands the path to the opener on the blocking pool; the opener's text, or the pool's.
boost::asio::awaitable<std::expected<void, std::string>> opener_call(
    std::shared_ptr<platform::Opener> opener, fs::path path, bool reveal) {
  // The closure owns the opener and the text because it runs on a pool thread. The flag is
  // captured by value for the same reason.
  auto call = [opener = std::move(opener), text = path_text(path), reveal] {
    return reveal ? opener->reveal_path(text) : opener->open_path(text);
  };
  auto called = co_await blocking_step(std::move(call));
  // Both layers carry plain text, so the pool's failure and the opener's become one error and
  // callers add a single prefix to either.
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return std::move(*called);
}

// Opens the copy with the default application: invalid_argument "could not open: {}".
boost::asio::awaitable<std::expected<void, GatewayError>> open_in_launch(
    std::shared_ptr<platform::Opener> opener, fs::path path) {
  auto opened = co_await opener_call(std::move(opener), std::move(path), false);
  if (!opened) {
    co_return std::unexpected(
        GatewayError::invalid_argument(fmt::format("could not open: {}", opened.error())));
  }
  co_return std::expected<void, GatewayError>{};
}

// Under the record's lock: whether it is whole and healthy.
bool downloaded(doc_cache::CachedDoc& doc) {
  // The error and the completeness are read under one lock, so the answer describes a single
  // moment of the record. A record with an error is refused even if all its bytes are there.
  std::lock_guard lock(doc.mutex);
  return !doc.error && doc.complete();
}

// doc_open_external once the record is held.
boost::asio::awaitable<shell::Outcome> open_held(doc_cache::DocHandle doc, std::string filename,
                                                 std::uint64_t generation,
                                                 std::shared_ptr<doc_cache::DocCache> cache,
                                                 std::shared_ptr<platform::Opener> opener,
                                                 const shell::App& app) {
  // Tested before the folder or the copy is touched, so a refusal here leaves nothing on disk.
  if (!downloaded(*doc)) {
    co_return failure(GatewayError::invalid_argument("the document is not downloaded yet"));
  }
  auto folder = open_in_dir(app);
  if (!folder) co_return failure(folder.error());
  // A document of 1048579 bytes opened as "Q3 report.PDF" gets doccache-{hash}/s1048579/Q3
  // report.PDF. With the size in the path, the same key at another size gets a fresh copy instead
  // of the old one.
  fs::path target =
      open_in_copy_path(*folder, doc_copy_group(doc->key), doc_copy_version(doc->size), filename);
  // Holds its own handles to the record and the cache, since the source descriptor belongs to the
  // record and must stay open while the pool thread reads it.
  auto copy = [doc, target, folder = *folder, generation, cache] {
    return open_in_copy_blocking(doc->file.get(), target, folder, generation, *cache);
  };
  // A whole document may take long to copy, so this uses the long lane and leaves the threads for
  // short file work free.
  auto copied = co_await long_blocking_step(std::move(copy));
  if (!copied) {
    co_return failure(
        GatewayError::invalid_argument(fmt::format("copy failed: {}", copied.error())));
  }
  if (!*copied) co_return failure(copied->error());
  // A wipe may come after the rename and take the placed copy away. Asking again here keeps the
  // opener from being handed the path of a removed file.
  if (auto same = doc_cache::doc_cache_check_generation(*cache, generation); !same) {
    co_return failure(same.error());
  }
  auto launched = co_await open_in_launch(std::move(opener), std::move(**copied));
  if (!launched) co_return failure(launched.error());
  co_return shell::Answer::null();
}

// The copy the front end names, checked against the open-in folder.
std::expected<fs::path, GatewayError> checked_copy(const shell::App& app, const std::string& path) {
  auto folder = open_in_dir(app);
  if (!folder) return std::unexpected(folder.error());
  return open_in_copy_check(*folder, fs::path(path));
}

// The kind apps_for_file asks about: trimmed of white space and leading dots, lower-cased; none
// when it is not one of the open-in kinds.
std::optional<std::string> extension_kind(std::string_view extension) {
  // Made valid UTF-8 first, because the trimming also covers white space outside ASCII. For
  // example "..Pdf" loses its dots and becomes "pdf".
  const std::string valid = text::utf8_lossy(extension);
  std::string_view trimmed = text::trim_white_space(valid);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  const std::string kind = text::ascii_lower(trimmed);
  if (kind.empty() || kind.size() > kExtensionMaxBytes) return std::nullopt;
  // The kind becomes part of a file name, so separators, inner dots and spaces are refused:
  // "pdf.zip" and "p df" both stop here.
  for (char c : kind) {
    if (!text::is_ascii_alnum(c)) return std::nullopt;
  }
  // Limits the probe files made through apps_for_file to one for each known kind, whatever the
  // front end sends.
  if (!open_in_kind_known(kind)) return std::nullopt;
  return kind;
}

}  // namespace

std::string handler_apps_json(const std::vector<HandlerApp>& apps) {
  std::string out = "[";
  for (const HandlerApp& app : apps) {
    // The text starts as "[", one character long, so anything longer means an entry has already
    // been written and a comma is due.
    if (out.size() > 1) out += ',';
    out += R"({"name":)";
    json::write_string(out, app.name);
    out += R"(,"bundlePath":)";
    json::write_string(out, app.bundle_path);
    out += app.is_default ? R"(,"isDefault":true,"icon":)" : R"(,"isDefault":false,"icon":)";
    if (app.icon) {
      json::write_string(out, *app.icon);
    } else {
      // The key stays present with null, so each entry has the same four keys.
      out += "null";
    }
    out += '}';
  }
  return out + "]";
}

boost::asio::awaitable<shell::Outcome> doc_open_external(std::string doc_id, std::string filename,
                                                         std::shared_ptr<doc_cache::DocCache> cache,
                                                         std::shared_ptr<platform::Opener> opener,
                                                         shell::App app) {
  // Read before the pin: a wipe that falls between the two makes this number stale, and the copy
  // is then dropped. Read after the pin, such a wipe would go unnoticed.
  const std::uint64_t generation = doc_cache::doc_cache_generation(*cache);
  auto pinned = doc_cache::doc_cache_pin(*cache, doc_id);
  // Nothing is held when the pin fails, so this return needs no release.
  if (!pinned) co_return failure(pinned.error());
  // The outcome is kept in a local so that every result of open_held, refusals included, passes
  // the release below. This frame also keeps `app` alive, which open_held takes by reference.
  shell::Outcome outcome = co_await open_held(std::move(*pinned), std::move(filename), generation,
                                              cache, std::move(opener), app);
  doc_cache::doc_cache_release_closing(*cache, doc_id);
  co_return outcome;
}

boost::asio::awaitable<shell::Outcome> reveal_in_finder(std::string path,
                                                        std::shared_ptr<platform::Opener> opener,
                                                        shell::App app) {
  // From here on the checked canonical path replaces the text the front end sent.
  auto copy = checked_copy(app, path);
  if (!copy) co_return failure(copy.error());
  auto revealed = co_await opener_call(std::move(opener), std::move(*copy), true);
  if (!revealed) {
    co_return failure(
        GatewayError::invalid_argument(fmt::format("could not reveal: {}", revealed.error())));
  }
  co_return shell::Answer::null();
}

boost::asio::awaitable<shell::Outcome> open_file_with(std::string path,
                                                      std::optional<std::string> app_path,
                                                      std::shared_ptr<platform::Opener> opener,
                                                      shell::App app) {
  (void)app_path;  // the default application opens it whatever was chosen
  auto copy = checked_copy(app, path);
  if (!copy) co_return failure(copy.error());
  auto launched = co_await open_in_launch(std::move(opener), std::move(*copy));
  if (!launched) co_return failure(launched.error());
  co_return shell::Answer::null();
}

std::expected<std::vector<HandlerApp>, GatewayError> apps_for_file_blocking(
    const fs::path& folder, std::string_view extension) {
  const fs::path probe_folder = folder / kProbeFolder;
  if (auto made = private_folders_create(probe_folder); !made) {
    return std::unexpected(
        GatewayError::invalid_argument(fmt::format("probe dir: {}", os_error_text(made.error()))));
  }
  // The extension goes into the name as given, so callers pass one already reduced by
  // extension_kind; "pdf" gives "probe.pdf".
  const fs::path probe = probe_folder / fmt::format("probe.{}", extension);
  struct stat st {};
  // An existing entry is left as it is, contents included. lstat looks at the entry itself, so
  // even a dangling link counts as existing.
  if (::lstat(probe.c_str(), &st) != 0) {
    // Without O_EXCL, two calls that both found the probe missing can both succeed.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // One number covers both steps: errno when the open failed, otherwise the result of the close,
    // with zero for success.
    const int closed = fd.get() < 0 ? errno : fd.close();
    if (closed != 0) {
      return std::unexpected(
          GatewayError::invalid_argument(fmt::format("probe file: {}", os_error_text(closed))));
    }
  }
  // The desktop's handler lists are not looked up: there is no default or other application
  // to offer, and the copy opens with the default one.
  return std::vector<HandlerApp>{};
}

boost::asio::awaitable<shell::Outcome> apps_for_file(std::string extension, shell::App app) {
  // Settled before the folder is looked up, so an unsupported extension creates no probe.
  const std::optional<std::string> kind = extension_kind(extension);
  if (!kind) co_return failure(GatewayError::invalid_argument("unsupported extension"));
  auto folder = open_in_dir(app);
  if (!folder) co_return failure(folder.error());
  auto lookup = [folder = std::move(*folder), kind = *kind] {
    return apps_for_file_blocking(folder, kind);
  };
  auto found = co_await blocking_step(std::move(lookup));
  if (!found) {
    co_return failure(
        GatewayError::invalid_argument(fmt::format("app lookup failed: {}", found.error())));
  }
  if (!*found) co_return failure(found->error());
  co_return shell::Answer::raw_json(handler_apps_json(**found));
}

std::expected<fs::path, GatewayError> open_in_cache_bytes_blocking(
    const fs::path& folder, const CacheMeta& meta, std::span<const std::uint8_t> bytes) {
  const fs::path target = open_in_copy_path(folder, meta.artifact_id, meta.version, meta.name);
  // Refused before anything is written, so a disallowed name does not even create its group
  // folder.
  if (!open_in_path_kind_allowed(target)) return std::unexpected(open_in_kind_refused());
  struct stat st {};
  // An existing copy wins and the new bytes are ignored. A link at this place also counts as
  // existing, and open_in_copy_check then refuses it.
  if (::lstat(target.c_str(), &st) == 0) {
    // Kept as first written; its folder's time starts the clean-up's 30 days again.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, target.parent_path().c_str(), times, 0);
    return open_in_copy_check(folder, target);
  }
  // The span does not own its bytes; they have to last until open_in_copy_write returns.
  auto fill = [bytes](int fd) { return fd_write_all(fd, bytes); };
  if (auto written = open_in_copy_write(target, fill); !written) {
    return std::unexpected(written.error());
  }
  return open_in_copy_check(folder, target);
}

boost::asio::awaitable<shell::Outcome> cache_file_for_open(shell::Payload body,
                                                           shell::Headers headers, shell::App app) {
  auto upload = gateway::upload_decode<CacheMeta>(body, headers);
  if (!upload) co_return failure(upload.error());
  auto folder = open_in_dir(app);
  if (!folder) co_return failure(folder.error());
  // The closure carries the decoded upload, and `body` stays in this frame until the await ends,
  // so the bytes outlive the write on the pool thread.
  auto write = [folder = std::move(*folder), upload = std::move(*upload)] {
    return open_in_cache_bytes_blocking(folder, upload.meta, upload.bytes);
  };
  auto written = co_await long_blocking_step(std::move(write));
  if (!written) {
    co_return failure(
        GatewayError::invalid_argument(fmt::format("copy failed: {}", written.error())));
  }
  if (!*written) co_return failure(written->error());
  std::string answer;
  // The answer is one JSON string, quoted and escaped here because raw_json takes finished JSON.
  json::write_string(answer, path_text(**written));
  co_return shell::Answer::raw_json(std::move(answer));
}

}  // namespace tessary::open_in
