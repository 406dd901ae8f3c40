/*
 * Keeps one-time recipient keys and opened items in memory until they are taken, forgotten or
 * expired. Each map has its own mutex, and calls that touch both finish with the live reveals
 * before locking the prepared keys. No timer runs here: expired entries stay until an insert, a
 * field copy or a sweep removes them. Taking a key checks the deadline itself, so it does not
 * depend on an earlier sweep.
 */
#include "agent_vault/vault_state.hpp"

namespace tessary::agent_vault {
namespace {

template <class Map>
void erase_expired(Map& map, async::Clock::SteadyTime now) {
  // An entry whose deadline equals now is already expired: one due at second 30 survives a sweep
  // at 29 and goes at 30. take_prepared_key draws the line at the same point.
  std::erase_if(map, [now](const auto& entry) { return entry.second.deadline <= now; });
}

}  // namespace

AgentVaultState::AgentVaultState(async::Clock& clock, VaultSignerTables signer_tables,
                                 std::shared_ptr<GuardedClipboard> clipboard)
    : clock_(clock), signer_tables_(std::move(signer_tables)), clipboard_(std::move(clipboard)) {}

std::expected<crypto::XWingKeyPair, VaultError> AgentVaultState::take_prepared_key(
    std::string_view prep_id, std::string_view agent_id, std::string_view item_id) {
  const auto now = clock_.steady_now();
  std::optional<PreparedKey> taken;
  {
    std::lock_guard lock(prepared_mutex_);
    auto it = prepared_.find(prep_id);
    if (it != prepared_.end()) {
      // The entry leaves the map under the lock, before any check, so two callers with the same id
      // cannot both get the key, and a request for the wrong agent or item uses it up.
      taken.emplace(std::move(it->second));
      prepared_.erase(it);
    }
  }
  // The test for an empty result must come first, since the others read through it. All four
  // causes give the same error, so the caller cannot tell an unknown id from an expired or
  // mismatched one.
  if (!taken || taken->agent_id != agent_id || !(now < taken->deadline) ||
      taken->item_id != item_id) {
    return std::unexpected(vault_error(VaultErrorKind::kStepUpInvalid));
  }
  return std::move(taken->key_pair);
}

void AgentVaultState::prepared_key_insert(std::string prep_id, PreparedKey key,
                                          async::Clock::SteadyTime now) {
  std::lock_guard lock(prepared_mutex_);
  erase_expired(prepared_, now);
  prepared_.insert_or_assign(std::move(prep_id), std::move(key));
}

void AgentVaultState::live_reveal_insert(std::string reveal_id, LiveReveal reveal,
                                         async::Clock::SteadyTime now) {
  std::lock_guard lock(live_mutex_);
  erase_expired(live_, now);
  live_.insert_or_assign(std::move(reveal_id), std::move(reveal));
}

void AgentVaultState::vault_sweep_expired(async::Clock::SteadyTime now) {
  {
    std::lock_guard lock(live_mutex_);
    erase_expired(live_, now);
  }
  std::lock_guard lock(prepared_mutex_);
  erase_expired(prepared_, now);
}

std::optional<SecretString> AgentVaultState::live_field_copy(std::string_view reveal_id,
                                                             std::string_view field,
                                                             async::Clock::SteadyTime now) {
  std::lock_guard lock(live_mutex_);
  // Sweeping before the lookup keeps an expired reveal from being read. The value is returned as a
  // copy, because its entry may be erased once the lock is released.
  erase_expired(live_, now);
  const auto reveal = live_.find(reveal_id);
  if (reveal == live_.end()) return std::nullopt;
  const auto value = reveal->second.fields.find(field);
  if (value == reveal->second.fields.end()) return std::nullopt;
  return value->second;
}

void AgentVaultState::forget(std::string_view id) {
  {
    std::lock_guard lock(live_mutex_);
    if (auto it = live_.find(id); it != live_.end()) live_.erase(it);
  }
  std::lock_guard lock(prepared_mutex_);
  if (auto it = prepared_.find(id); it != prepared_.end()) prepared_.erase(it);
}

std::size_t AgentVaultState::live_reveal_count() const {
  std::lock_guard lock(live_mutex_);
  // Expired reveals that no call has swept yet are still counted.
  return live_.size();
}

std::size_t AgentVaultState::prepared_key_count() const {
  std::lock_guard lock(prepared_mutex_);
  return prepared_.size();
}

}  // namespace tessary::agent_vault
