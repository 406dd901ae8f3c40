#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/embedded_assets.hpp"
#include "shell/context.hpp"

namespace tessary::config {

// Serves a packed front end. A request path is resolved, after dropping its query and fragment,
// as the path itself, then path + ".html", then path + "/index.html", then "/index.html".
// Bytes are decompressed on every request.
class EmbeddedAssetProvider final : public shell::AssetProvider {
 public:
  // `policy` is the pages' policy without digests; the tables and blob `assets` refers to must
  // outlive the provider.
  EmbeddedAssetProvider(const EmbeddedAssets& assets, std::string_view policy);

  std::optional<shell::AssetResponse> serve(std::string_view path) const override;
  // A packed page's own policy, or the policy with the global digests for any other path.
  std::string page_policy(std::string_view path) const override;

 private:
  const AssetEntry* find(std::string_view path) const;

  EmbeddedAssets assets_;
  std::string default_policy_;                                     // policy + global digests
  std::map<std::string, std::string, std::less<>> page_policies_;  // pages with their own digests
};

}  // namespace tessary::config
