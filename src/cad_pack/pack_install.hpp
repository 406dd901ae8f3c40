#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cad_pack/manifest.hpp"
#include "cad_pack/pack_error.hpp"
#include "cad_pack/pack_spec.hpp"
#include "net/http/client.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"

// Installing a viewer pack: the download into a staging folder while hashing, the move into
// place, the verification and the clean-up of older versions.
namespace tessary::cad_pack {

// Progress reports are sent at most once per this many bytes, besides the first and the last.
inline constexpr std::uint64_t kProgressStep = 262'144;

struct PackProgress {
  enum class Phase { kDownloading, kVerifying };
  Phase phase = Phase::kDownloading;
  std::uint64_t received = 0;
  std::uint64_t total = 0;

  static PackProgress downloading(std::uint64_t received, std::uint64_t total) {
    return {Phase::kDownloading, received, total};
  }
  static PackProgress verifying() { return {Phase::kVerifying, 0, 0}; }
  friend bool operator==(const PackProgress&, const PackProgress&) = default;
};

// {"phase":"downloading","received":R,"total":T} or {"phase":"verifying"}.
std::string pack_progress_json(const PackProgress& progress);

using PackProgressSink = std::function<void(const PackProgress&)>;
// Takes one body chunk at a time; an error ends the fetch with it.
using PackChunkSink = std::function<std::expected<void, PackError>(std::string_view chunk)>;

// Makes the pack ready: at once when it is, else by checking the install folder of an earlier
// run, else by downloading it. Answers the served prefix "/<name>/<digest>/". Runs on the async
// runtime (its blocking pool verifies).
boost::asio::awaitable<std::expected<std::string, PackError>> pack_install(
    const shell::App& app, const PackSpec& spec, PackProgressSink progress);

// GETs base + digest + "/" + path and hands the body to `sink` piece by piece. A status
// outside 2xx is failed "{path}: HTTP {code} {reason}".
boost::asio::awaitable<std::expected<void, PackError>> pack_fetch(net::http::Client& client,
                                                                  std::string_view base,
                                                                  std::string_view digest,
                                                                  std::string_view path,
                                                                  const PackChunkSink& sink);

// Fills the ready slot, then removes the other versions under `root` (64-hex folder names,
// either case); ".tmp-" entries and every other name stay. Failures are ignored.
void pack_ready_store(const PackSpec& spec, const std::filesystem::path& root, ReadyPack ready);

// 8 random bytes as 16 lowercase hex characters; without a generator, the time in nanoseconds
// XOR the process id.
std::string random_hex_token_8();

// Flushes every folder below `folder` (links not followed), then `folder` itself. Ignores
// failures.
void flush_folder_tree(const std::filesystem::path& folder);

// The two commands: the served prefix as a JSON string, or the PackError object.
boost::asio::awaitable<shell::Outcome> cad_pack_ready(shell::Channel on_progress,
                                                      std::shared_ptr<PackSet> packs,
                                                      shell::App app);
boost::asio::awaitable<shell::Outcome> step_pack_ready(shell::Channel on_progress,
                                                       std::shared_ptr<PackSet> packs,
                                                       shell::App app);

}  // namespace tessary::cad_pack
