/*
 * Brings one version of a pack onto the disk and into its ready slot. A command wraps its channel
 * as a progress sink and calls pack_install, which does the work under the pack's install lock: an
 * already ready pack is answered at once, an existing folder is verified, and otherwise the files
 * are downloaded into a staging folder, flushed and renamed into place. Both ways end in the same
 * verification, whose result fills the slot before older versions are removed. The order matters:
 * the final name appears only after every file has been hashed and flushed.
 */
#include "cad_pack/pack_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/blocking.hpp"
#include "base/fd_write_all.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "net/http/client_profile.hpp"
#include "net/http/status_text.hpp"
#include "net/url/url.hpp"

namespace tessary::cad_pack {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kStagingPrefix = ".tmp-";

std::error_code last_error() { return {errno, std::system_category()}; }

// Does not follow links, so a dangling link counts as present. A path that cannot be examined, for
// example for lack of permission, counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// An fsync on a folder makes its entries durable, such as new names and renames; flushing a file
// does not cover the name it is found under. Failures are ignored.
void flush_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  if (auto written = fd_write_all(fd, bytes); !written) {
    return std::unexpected(std::error_code(written.error(), std::system_category()));
  }
  return {};
}

std::expected<UniqueFd, std::error_code> create_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  return fd;
}

// Takes the descriptor over. It is released before close so that the close error can be returned
// and the destructor does not close the same number again.
std::expected<void, std::error_code> sync_and_close(UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return {};
}

net::http::ClientProfile pack_client_profile(const PackClientSettings& settings) {
  net::http::ClientProfile profile;
  profile.connect_limit = settings.connect_limit;
  profile.read_limit = settings.read_limit;
  // No limit on the whole transfer: a large pack on a slow line may take as long as it needs while
  // data keeps arriving within read_limit.
  profile.overall_limit.reset();
  return profile;
}

// pack_verify on the blocking pool; a task that fails is failed "check the pack: {}".
awaitable<std::expected<ReadyPack, PackError>> verify_on_pool(fs::path folder, std::string digest,
                                                              std::uint32_t api) {
  // The task owns its folder and digest because it runs on another thread, apart from this
  // coroutine's parameters.
  auto verify = [folder = std::move(folder), digest = std::move(digest), api] {
    return pack_verify(folder, digest, api);
  };
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(verify));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(PackError::failed("check the pack: " + failure));
}

// Fetches the manifest and every file into `staging`, each flushed, then the manifest copy.
awaitable<std::expected<void, PackError>> download_into(net::http::Client& client,
                                                        const PackSpec& spec,
                                                        const fs::path& staging,
                                                        const PackProgressSink& progress) {
  std::string manifest_bytes;
  const PackChunkSink manifest_sink =
      [&manifest_bytes](std::string_view chunk) -> std::expected<void, PackError> {
    // The buffer never grows past the limit, so the subtraction cannot wrap. With 1,048,570 bytes
    // held, a chunk of 6 still fits and one of 7 is refused before it is stored.
    if (chunk.size() > kMaxManifestBytes - manifest_bytes.size()) {
      return std::unexpected(PackError::corrupt("manifest.json is larger than " +
                                                std::to_string(kMaxManifestBytes) + " bytes"));
    }
    manifest_bytes.append(chunk);
    return {};
  };
  if (auto fetched = co_await pack_fetch(client, spec.download_base(), spec.digest(), kManifestName,
                                         manifest_sink);
      !fetched) {
    co_return std::unexpected(std::move(fetched.error()));
  }
  // Compared with the pinned digest before its contents are used, since the paths, sizes and
  // hashes below all come from it.
  auto manifest = pack_manifest_check(manifest_bytes, spec.digest(), spec.api());
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  std::uint64_t total = 0;
  for (const ManifestFile& file : manifest->files) total += file.size;
  // Sent even when the list is empty, so that the page has the total before the first byte
  // arrives.
  progress(PackProgress::downloading(0, total));
  std::uint64_t received = 0;
  std::uint64_t reported = 0;

  for (const ManifestFile& file : manifest->files) {
    const fs::path target = staging / file.path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return std::unexpected(pack_io_error("create a pack folder", ec));
    auto fd = create_file(target);
    if (!fd) co_return std::unexpected(pack_io_error(file.path, fd.error()));

    crypto::Sha256 hasher;
    std::uint64_t count = 0;
    const PackChunkSink file_sink = [&](std::string_view chunk) -> std::expected<void, PackError> {
      // count never exceeds file.size, so the subtraction cannot wrap. For a file of 10 bytes with
      // 10 received, one more byte fails here, before it is written and without waiting for the
      // rest of the body.
      if (chunk.size() > file.size - count) {
        return std::unexpected(PackError::corrupt(file.path + " is larger than the manifest says"));
      }
      if (auto written = write_all(fd->get(), chunk); !written) {
        return std::unexpected(pack_io_error(file.path, written.error()));
      }
      hasher.update(crypto::as_bytes(chunk));
      count += chunk.size();
      received += chunk.size();
      // Counts across files, as neither number is reset per file. With chunks of 100,000 bytes the
      // reports come at 300,000 and 600,000.
      if (received - reported >= kProgressStep) {
        reported = received;
        progress(PackProgress::downloading(received, total));
      }
      return {};
    };
    if (auto fetched =
            co_await pack_fetch(client, spec.download_base(), spec.digest(), file.path, file_sink);
        !fetched) {
      co_return std::unexpected(std::move(fetched.error()));
    }
    // The sink has already refused a body that is too long; this catches one that ended early, by
    // its count, and one of the right length with other bytes, by its hash.
    if (count != file.size || crypto::hex_encode(hasher.finish()) != file.sha256) {
      co_return std::unexpected(PackError::corrupt(file.path + " does not match the manifest"));
    }
    if (auto closed = sync_and_close(std::move(*fd)); !closed) {
      co_return std::unexpected(pack_io_error(file.path, closed.error()));
    }
  }

  // Stores the very bytes that matched the digest rather than a rewritten form, so the copy on
  // disk still hashes to it.
  auto copy = create_file(staging / kManifestName);
  if (!copy) co_return std::unexpected(pack_io_error(kManifestName, copy.error()));
  if (auto written = write_all(copy->get(), manifest_bytes); !written) {
    co_return std::unexpected(pack_io_error(kManifestName, written.error()));
  }
  if (::fsync(copy->get()) != 0)
    co_return std::unexpected(pack_io_error(kManifestName, last_error()));
  // After the files and before the caller's rename, so that the names inside the folder are on
  // disk before the folder gets its final name.
  flush_folder_tree(staging);
  // Closes the download phase even when the last stretch was shorter than a step. It can repeat
  // the previous report if the last chunk also crossed a step.
  progress(PackProgress::downloading(total, total));
  co_return std::expected<void, PackError>{};
}

// Does the install and answers the served prefix. The checks run from cheapest to dearest: the
// ready slot, the folder on disk, then the network.
awaitable<std::expected<std::string, PackError>> install_locked(const shell::App& app,
                                                                const PackSpec& spec,
                                                                const PackProgressSink& progress) {
  auto paths = app.paths();
  if (!paths) co_return std::unexpected(PackError::failed("app data directory: " + paths.error()));
  const fs::path root = paths->app_data_dir / spec.name();

  net::http::Client client(co_await boost::asio::this_coro::executor,
                           pack_client_profile(spec.client()), spec.client().injections);

  // Held until this coroutine ends, across every co_await below. The slot is read only after the
  // lock is taken, so a caller that waited for another install finds its result and does not
  // download again.
  auto guard = co_await spec.install_lock().lock();
  if (auto ready = spec.ready(); ready && ready->digest == spec.digest()) {
    co_return spec.served_prefix();
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) co_return std::unexpected(pack_io_error("create the pack directory", ec));

  const fs::path install = root / spec.digest();
  if (exists_at(install)) {
    progress(PackProgress::verifying());
    auto verified = co_await verify_on_pool(install, spec.digest(), spec.api());
    if (verified) {
      pack_ready_store(spec, root, std::move(*verified));
      co_return spec.served_prefix();
    }
    log::warn(kLogTarget, "{}: {} failed its check, downloading again: {}", spec.name(),
              install.string(), pack_error_log(verified.error()));
    // Renaming frees the final name in one step, which the later rename needs because it cannot
    // replace a folder that has contents. If the rename fails, the folder is deleted where it
    // stands.
    const fs::path aside = root / (std::string(kStagingPrefix) + random_hex_token_8());
    fs::rename(install, aside, ec);
    remove_quietly(ec ? install : aside);
  }

  // Lies beside the final folder, so that the move stays on one file system and is a single
  // rename; the random part keeps processes that install at the same time apart.
  const fs::path staging = root / (std::string(kStagingPrefix) + random_hex_token_8());
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(pack_io_error("create the download directory", ec));

  if (auto downloaded = co_await download_into(client, spec, staging, progress); !downloaded) {
    remove_quietly(staging);
    co_return std::unexpected(std::move(downloaded.error()));
  }

  fs::rename(staging, install, ec);
  if (ec) {
    remove_quietly(staging);
    // Another process may have finished the same install meanwhile.
    if (!exists_at(install)) {
      co_return std::unexpected(pack_io_error("move the pack into place", ec));
    }
  } else {
    // Makes the rename itself durable, since the new name is an entry of root.
    flush_path(root);
  }
  progress(PackProgress::verifying());
  // Also covers a folder that another process put there, and produces the ReadyPack that the slot
  // needs.
  auto verified = co_await verify_on_pool(install, spec.digest(), spec.api());
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  pack_ready_store(spec, root, std::move(*verified));
  co_return spec.served_prefix();
}

awaitable<shell::Outcome> pack_ready_command(shell::Channel on_progress, const PackSpec& spec,
                                             shell::App app) {
  // Captures the channel by reference; that holds because the parameter lives in this coroutine's
  // frame until the install has finished.
  const PackProgressSink progress = [&on_progress](const PackProgress& message) {
    // A page that is gone misses the message; the install goes on.
    (void)on_progress.send_json(pack_progress_json(message));
  };
  auto installed = co_await pack_install(app, spec, progress);
  if (!installed) co_return std::unexpected(pack_error_json(installed.error()));
  std::string reply;
  json::write_string(reply, *installed);
  co_return shell::Answer::raw_json(std::move(reply));
}

}  // namespace

std::string pack_progress_json(const PackProgress& progress) {
  if (progress.phase == PackProgress::Phase::kVerifying) return R"({"phase":"verifying"})";
  return R"({"phase":"downloading","received":)" + std::to_string(progress.received) +
         R"(,"total":)" + std::to_string(progress.total) + "}";
}

awaitable<std::expected<std::string, PackError>> pack_install(const shell::App& app,
                                                              const PackSpec& spec,
                                                              PackProgressSink progress) {
  // A single place for the warning, so every failed way out of install_locked is logged once and
  // the caller still gets the error.
  auto installed = co_await install_locked(app, spec, progress);
  if (!installed) {
    log::warn(kLogTarget, "{} not ready: {}", spec.name(), pack_error_log(installed.error()));
  }
  co_return installed;
}

awaitable<std::expected<void, PackError>> pack_fetch(net::http::Client& client,
                                                     std::string_view base, std::string_view digest,
                                                     std::string_view path,
                                                     const PackChunkSink& sink) {
  const std::string file(path);
  net::http::Request request;
  request.method = "GET";
  request.url = std::string(base) + std::string(digest) + "/" + file;
  // Tested here because send would report a bad URL as an HTTP client error, which pack_http_error
  // turns into offline; as a failed pack it is not blamed on the connection.
  if (auto url = net::Url::parse(request.url); !url) {
    co_return std::unexpected(PackError::failed(file + ": " + url.error()));
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(pack_http_error(file, response.error()));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(
        PackError::failed(file + ": HTTP " + net::http::status_text(response->status())));
  }
  for (;;) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return std::unexpected(pack_http_error(file, piece.error()));
    // An empty piece holder, as opposed to an error, marks the end of the body.
    if (!*piece) break;
    if (auto taken = sink(**piece); !taken) co_return std::unexpected(std::move(taken.error()));
  }
  co_return std::expected<void, PackError>{};
}

void pack_ready_store(const PackSpec& spec, const fs::path& root, ReadyPack ready) {
  // The slot is filled first, so trouble while listing or deleting old versions does not keep the
  // new one from being served.
  spec.set_ready(std::make_shared<const ReadyPack>(std::move(ready)));
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The pinned name is compared exactly, then only names made of 64 hex digits go on; staging
    // folders and unrelated entries fail on length or characters.
    if (name.size() != 64 || name == spec.digest()) continue;
    const bool hex = std::ranges::all_of(name, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // is_directory follows links, so links are ruled out separately and stay.
    if (!hex || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    remove_quietly(entry.path());
  }
}

std::string random_hex_token_8() {
  crypto::Bytes<8> bytes{};
  if (!crypto::random_bytes(bytes)) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t value = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    value ^= static_cast<std::uint64_t>(::getpid());
    // Lowest byte first: a value of 0x0102 becomes the bytes 02 01 00 and so on, written as
    // "0201000000000000".
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  return crypto::hex_encode(bytes);
}

void flush_folder_tree(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_entry& entry : it) {
      // Skipping links keeps the walk inside the tree and out of loops.
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) flush_folder_tree(entry.path());
    }
  }
  flush_path(folder);
}

awaitable<shell::Outcome> cad_pack_ready(shell::Channel on_progress, std::shared_ptr<PackSet> packs,
                                         shell::App app) {
  // The shared pointer stays in this coroutine's frame while the inner one runs, which keeps the
  // PackSet behind the spec reference alive.
  co_return co_await pack_ready_command(std::move(on_progress), packs->cad(), std::move(app));
}

awaitable<shell::Outcome> step_pack_ready(shell::Channel on_progress,
                                          std::shared_ptr<PackSet> packs, shell::App app) {
  co_return co_await pack_ready_command(std::move(on_progress), packs->step(), std::move(app));
}

}  // namespace tessary::cad_pack
