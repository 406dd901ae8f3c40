/*
 * Routes each asset request to a pack file or to the wrapped source. serve goes through
 * pack_asset_get, which drops the query, finds the pack by the first path segment and has
 * pack_file_get look up the rest in the ready pack's table. Request text is only a lookup key
 * there; the path opened on disk comes from the table.
 */
#include "cad_pack/pack_assets.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "cad_pack/manifest.hpp"
#include "config/mime_type.hpp"
#include "crypto/hash.hpp"
#include "shell/app.hpp"

namespace tessary::cad_pack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".tmp-";

// The bytes of the pack file named by `rest` ("<version>/<path>"), when the pack is ready with
// that version and the file still matches.
std::optional<std::string> pack_file_get(const PackSpec& spec, std::string_view rest) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Split at the first '/': "v/sub/a.js" gives version "v" and path "sub/a.js".
  const std::string_view version = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);

  // This reference keeps the table and `entry` alive even when the slot is cleared meanwhile.
  const std::shared_ptr<const ReadyPack> ready = spec.ready();
  if (!ready || ready->digest != version || ready->files.empty()) return std::nullopt;
  const auto entry = ready->files.find(std::string(path));
  if (entry == ready->files.end()) return std::nullopt;

  // The extra byte exposes a file that has grown: with a listed size of 5, a sixth byte fails the
  // comparison below.
  auto bytes = read_at_most(ready->folder / entry->first, entry->second.size + 1);
  if (!bytes) return std::nullopt;
  if (bytes->size() == entry->second.size &&
      crypto::sha256_hex(crypto::as_bytes(*bytes)) == entry->second.sha256) {
    // The bytes returned are the very ones just hashed, so a later change on disk cannot reach
    // this response.
    return std::move(*bytes);
  }
  log::warn(kLogTarget, "{}: {} changed on disk since it was checked; refusing it", spec.name(),
            entry->first);
  pack_ready_clear(spec);
  return std::nullopt;
}

}  // namespace

const PackSpec* pack_for_asset_path(const PackSet& packs, std::string_view key) {
  if (!key.starts_with('/')) return nullptr;
  const std::string_view rest = key.substr(1);
  for (const PackSpec* spec : {&packs.cad(), &packs.step()}) {
    const std::string_view name = spec->name();
    // The strict size test keeps the index in range, and the '/' stops a name "abc" from matching
    // "/abcd/x".
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '/') {
      return spec;
    }
  }
  return nullptr;
}

std::optional<shell::AssetResponse> pack_asset_get(const PackSet& packs,
                                                   const shell::AssetProvider& embedded,
                                                   std::string_view key) {
  // The shell passes the request path with its query; a pack file is named by the path alone.
  const std::string_view path = key.substr(0, key.find_first_of("?#"));
  const PackSpec* spec = pack_for_asset_path(packs, path);
  if (spec == nullptr) return embedded.serve(key);
  // The 2 covers the slashes before and after the name: for "/abc/v/f" the rest starts at 5,
  // "v/f". The match above guarantees that length.
  auto bytes = pack_file_get(*spec, path.substr(spec->name().size() + 2));
  // A pack path that fails never falls back to the embedded source.
  if (!bytes) return std::nullopt;
  shell::AssetResponse response;
  response.bytes = std::move(*bytes);
  response.mime_type = config::mime_type_for(path);
  if (response.mime_type == config::kHtmlMimeType) {
    response.content_security_policy = embedded.page_policy(path);
  }
  return response;
}

void pack_staging_sweep(const shell::App& app) {
  auto paths = app.paths();
  if (!paths) return;
  std::vector<fs::path> roots = {paths->app_data_dir / std::string(kCadPackName),
                                 paths->app_data_dir / std::string(kStepPackName)};
  // The thread owns its copy of the paths and does not touch `app`, which it may outlive.
  std::thread([roots = std::move(roots)] {
    for (const fs::path& root : roots) {
      std::error_code ec;
      fs::directory_iterator it(root, ec);
      // A root that cannot be opened, such as one not yet created, is skipped and the next is
      // still swept.
      if (ec) continue;
      for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kStagingPrefix) || !text::utf8_validate(name)) continue;
        // remove_all removes a link itself, never what it points to.
        fs::remove_all(entry.path(), ec);
      }
    }
  }).detach();
}

// Both pointers are dereferenced without a test on later calls, so neither may be null.
PackAssets::PackAssets(std::shared_ptr<const shell::AssetProvider> embedded,
                       std::shared_ptr<const PackSet> packs)
    : embedded_(std::move(embedded)), packs_(std::move(packs)) {}

std::optional<shell::AssetResponse> PackAssets::serve(std::string_view path) const {
  return pack_asset_get(*packs_, *embedded_, path);
}

void PackAssets::setup(shell::App& app) const {
  embedded_->setup(app);
  pack_staging_sweep(app);
}

std::string PackAssets::page_policy(std::string_view path) const {
  return embedded_->page_policy(path);
}

}  // namespace tessary::cad_pack
