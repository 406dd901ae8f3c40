/*
 * Turns the machine id into the key of the sealed state files and holds it for the life of the
 * process. A call to get() answers from the cache once filled_ is set, and otherwise reads the id,
 * derives the key and stores it. An error from either step goes straight back to the caller and
 * leaves the cache empty.
 */
#include "token_store/session_key.hpp"

#include "base/log.hpp"
#include "config/storage_key_labels.hpp"
#include "crypto/hash.hpp"
#include "token_store/machine_guid.hpp"

namespace tessary::token_store {

std::expected<SessionKey, TokenStoreError> session_key_derive(std::string_view machine_guid) {
  SessionKey key{};
  if (!crypto::hkdf_sha256(crypto::as_bytes(config::kStorageKeySalt),
                           crypto::as_bytes(machine_guid),
                           crypto::as_bytes(config::kStorageKeyInfo), key)) {
    return std::unexpected(TokenStoreError::other("key derivation failed"));
  }
  return key;
}

std::expected<SessionKey, TokenStoreError> SessionKeyCache::get() {
  // Pairs with the release store below: a thread that sees true here also sees the whole of key_.
  if (filled_.load(std::memory_order_acquire)) return key_;
  auto guid = machine_guid_read(source_);
  if (!guid) return std::unexpected(std::move(guid.error()));
  auto key = session_key_derive(*guid);
  if (!key) return key;
  std::lock_guard lock(fill_mutex_);
  // A racing caller may have stored first, and writing key_ again would race with readers that
  // take no lock.
  if (!filled_.load(std::memory_order_relaxed)) {
    key_ = *key;
    filled_.store(true, std::memory_order_release);
  }
  return key_;
}

SessionKeyCache& process_session_keys() {
  // Never destroyed: other subsystems' threads may still ask for the key during exit.
  static SessionKeyCache* keys = new SessionKeyCache(process_machine_id_source());
  return *keys;
}

std::expected<SessionKey, TokenStoreError> session_key_get() {
  return process_session_keys().get();
}

void session_key_prewarm(SessionKeyCache& keys) {
  if (auto key = keys.get(); !key) {
    log::warn("app_lib::token_store", "token-store key prewarm failed (restore will retry): {}",
              token_store_error_display(key.error()));
  }
}

void session_key_prewarm() { session_key_prewarm(process_session_keys()); }

}  // namespace tessary::token_store
