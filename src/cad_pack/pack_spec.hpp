#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/async/mutex.hpp"
#include "cad_pack/manifest.hpp"
#include "net/http/client.hpp"

// The two viewer packs: their fixed descriptions, ready slots and install locks.
namespace tessary::cad_pack {

inline constexpr std::string_view kCadPackName = "cad-pack";
inline constexpr std::string_view kStepPackName = "step-pack";
inline constexpr std::string_view kLogTarget = "app_lib::cad_pack";

// The client each install builds for itself.
struct PackClientSettings {
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds read_limit{30'000};  // the head, then each wait for a body piece
  net::http::ClientInjections injections{};      // tests only
};

// One pack. The ready slot is held under its lock only to copy, replace or empty the pointer;
// the install lock serialises installs of the pack, waiters served in arrival order.
class PackSpec {
 public:
  // `download_base` ends in '/'; `digest` is the pinned SHA-256 of the pack's manifest.json.
  PackSpec(std::string name, std::string digest, std::string download_base,
           PackClientSettings client = {}, std::uint32_t api = kPackApi);
  PackSpec(const PackSpec&) = delete;
  PackSpec& operator=(const PackSpec&) = delete;

  const std::string& name() const { return name_; }
  const std::string& digest() const { return digest_; }
  const std::string& download_base() const { return download_base_; }
  const PackClientSettings& client() const { return client_; }
  std::uint32_t api() const { return api_; }
  async::AsyncMutex& install_lock() const { return install_lock_; }

  // The served path prefix: "/", the name, "/", the digest, "/".
  std::string served_prefix() const;

  std::shared_ptr<const ReadyPack> ready() const;
  void set_ready(std::shared_ptr<const ReadyPack> ready) const;

 private:
  std::string name_;
  std::string digest_;
  std::string download_base_;
  PackClientSettings client_;
  std::uint32_t api_;
  mutable std::shared_mutex ready_mutex_;
  mutable std::shared_ptr<const ReadyPack> ready_;
  mutable async::AsyncMutex install_lock_;
};

// Where the packs come from: an https origin and the pinned digests.
struct PackSetConfig {
  std::string origin;  // e.g. "https://downloads.tessary.app", no trailing '/'
  std::string cad_digest;
  std::string step_digest;
  PackClientSettings client{};
};

// The built-in origin and digests.
PackSetConfig builtin_pack_set_config();

// Both packs, cad first; a managed state.
class PackSet {
 public:
  explicit PackSet(const PackSetConfig& config);
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  const PackSpec& cad() const { return cad_; }
  const PackSpec& step() const { return step_; }

 private:
  PackSpec cad_;
  PackSpec step_;
};

// Empties the ready slot.
void pack_ready_clear(const PackSpec& spec);

}  // namespace tessary::cad_pack
