#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessary::artifact {

// The refusal of every registration under an id of the wrong form.
inline constexpr std::string_view kIdError = "id must be 32 lowercase hex characters";

// Path prefixes of the three view kinds on the view origin.
inline constexpr std::string_view kArtifactPrefix = "/artifact/";
inline constexpr std::string_view kEmailPrefix = "/email/";
inline constexpr std::string_view kAppPrefix = "/app/";

// An agent's document, exactly as the caller gave it.
struct ArtifactView {
  std::string html;
};

// An e-mail body after the rewrite with every link removed.
struct EmailView {
  std::string html;
  bool remote_images = false;
};

// An MCP app's assembled document and the policy the scheme sends with it.
struct McpAppView {
  std::string html;
  std::string csp;
};

// The id when `path` is `prefix` followed by exactly 32 characters of 0-9 and a-f.
std::optional<std::string> view_id_from_path(std::string_view path, std::string_view prefix);

// Whether `id` can be registered under `prefix` (the test the commands apply).
bool view_id_valid(std::string_view id, std::string_view prefix);

// Views of one kind by id. Every access holds the mutex for one insert, removal or look-up;
// a look-up copies the view out. A registration always stores.
template <typename View>
class Registry {
 public:
  void insert(std::string id, View view) {
    const std::lock_guard lock(mutex_);
    views_.insert_or_assign(std::move(id), std::move(view));
  }
  void remove(std::string_view id) {
    const std::lock_guard lock(mutex_);
    if (auto it = views_.find(std::string(id)); it != views_.end()) views_.erase(it);
  }
  std::optional<View> get(std::string_view id) const {
    const std::lock_guard lock(mutex_);
    auto it = views_.find(std::string(id));
    if (it == views_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, View> views_;
};

using ArtifactRegistry = Registry<ArtifactView>;
using EmailRegistry = Registry<EmailView>;
using AppRegistry = Registry<McpAppView>;

}  // namespace tessary::artifact
