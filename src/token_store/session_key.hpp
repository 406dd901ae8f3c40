#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <string_view>

#include "crypto/bytes.hpp"
#include "platform/machine_id.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// The AES-256-GCM key of the sealed state files. Derived at run time, never written, logged or
// sent.
using SessionKey = crypto::Bytes<32>;

// HKDF-SHA256 of the (already trimmed) machine id under the fixed labels.
std::expected<SessionKey, TokenStoreError> session_key_derive(std::string_view machine_guid);

// The machine-bound storage key, derived from `source` by the first call that succeeds and kept
// from then on; a failure is never kept, so the next call reads the machine id again. Callers
// racing the first derivation may each derive (the results are equal); once filled, reading
// takes no lock. Any thread.
class SessionKeyCache {
 public:
  // `source` must outlive the cache.
  explicit SessionKeyCache(const platform::MachineIdSource& source) : source_(source) {}
  SessionKeyCache(const SessionKeyCache&) = delete;
  SessionKeyCache& operator=(const SessionKeyCache&) = delete;

  std::expected<SessionKey, TokenStoreError> get();

 private:
  const platform::MachineIdSource& source_;
  std::atomic<bool> filled_{false};
  std::mutex fill_mutex_;  // held only to store the first key
  SessionKey key_{};
};

// The process's cache over this machine's id.
SessionKeyCache& process_session_keys();

// process_session_keys().get().
std::expected<SessionKey, TokenStoreError> session_key_get();

// The body of the start-up warm-up thread: derives the key so later callers find it cached; a
// failure is logged as a warning and left for the next caller to retry.
void session_key_prewarm(SessionKeyCache& keys);
void session_key_prewarm();

}  // namespace tessary::token_store
