/*
 * Holds what describes each viewer pack and the slot for its ready copy. The built-in config
 * supplies origin and digests, PackSet turns them into two PackSpecs, and readers and installers
 * then share each spec's slot through ready and set_ready.
 */
#include "cad_pack/pack_spec.hpp"

#include <mutex>
#include <utility>

#include "config/deployment.hpp"

namespace tessary::cad_pack {

PackSpec::PackSpec(std::string name, std::string digest, std::string download_base,
                   PackClientSettings client, std::uint32_t api)
    : name_(std::move(name)),
      digest_(std::move(digest)),
      download_base_(std::move(download_base)),
      client_(std::move(client)),
      api_(api) {}

std::string PackSpec::served_prefix() const { return "/" + name_ + "/" + digest_ + "/"; }

// The returned copy shares ownership, so a caller's pack stays alive even if set_ready replaces it
// meanwhile.
std::shared_ptr<const ReadyPack> PackSpec::ready() const {
  std::shared_lock lock(ready_mutex_);
  return ready_;
}

void PackSpec::set_ready(std::shared_ptr<const ReadyPack> ready) const {
  // Declared outside the block so that, if this is the last reference, the pack's destruction does
  // not hold up readers.
  std::shared_ptr<const ReadyPack> previous;
  {
    std::unique_lock lock(ready_mutex_);
    previous = std::exchange(ready_, std::move(ready));
  }
  // The previous pack goes outside the lock.
}

PackSetConfig builtin_pack_set_config() {
  return {"https://" + std::string(config::kPackHost), std::string(config::kCadPackDigest),
          std::string(config::kStepPackDigest)};
}

PackSet::PackSet(const PackSetConfig& config)
    : cad_(std::string(kCadPackName), config.cad_digest,
           config.origin + "/" + std::string(kCadPackName) + "/", config.client),
      step_(std::string(kStepPackName), config.step_digest,
            config.origin + "/" + std::string(kStepPackName) + "/", config.client) {}

void pack_ready_clear(const PackSpec& spec) { spec.set_ready(nullptr); }

}  // namespace tessary::cad_pack
