#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "cad_pack/pack_spec.hpp"
#include "shell/context.hpp"

// The asset source of the application's pages: the files of ready viewer packs from their
// install folders, each checked again on every request, and everything else from the embedded
// source it wraps.
namespace tessary::cad_pack {

// The pack whose served path `key` lies in ("/<name>/..."), cad first; none otherwise.
const PackSpec* pack_for_asset_path(const PackSet& packs, std::string_view key);

// A pack key answers the ready pack's file when it still has the verified size and digest, and
// nothing otherwise (a changed file also empties the ready slot); any other key is the
// embedded source's.
std::optional<shell::AssetResponse> pack_asset_get(const PackSet& packs,
                                                   const shell::AssetProvider& embedded,
                                                   std::string_view key);

// Removes every ".tmp-" entry of both pack roots on a detached thread. Ignores every failure.
void pack_staging_sweep(const shell::App& app);

class PackAssets final : public shell::AssetProvider {
 public:
  PackAssets(std::shared_ptr<const shell::AssetProvider> embedded,
             std::shared_ptr<const PackSet> packs);

  std::optional<shell::AssetResponse> serve(std::string_view path) const override;
  // The embedded source's set-up, then the staging sweep.
  void setup(shell::App& app) const override;
  std::string page_policy(std::string_view path) const override;

 private:
  std::shared_ptr<const shell::AssetProvider> embedded_;
  std::shared_ptr<const PackSet> packs_;
};

}  // namespace tessary::cad_pack
