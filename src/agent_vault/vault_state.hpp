#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_vault/clipboard.hpp"
#include "agent_vault/signer.hpp"
#include "agent_vault/vault_error.hpp"
#include "base/async/clock.hpp"
#include "base/zeroize.hpp"
#include "crypto/xwing.hpp"

namespace tessary::agent_vault {

// An opened item's fields by name; the values are wiped when released.
using FieldMap = std::map<std::string, SecretString, std::less<>>;

inline constexpr auto kPreparedKeyLifetime = std::chrono::seconds(300);
inline constexpr auto kRevealLifetime = std::chrono::seconds(30);

// A one-time recipient key pair and what it was prepared for. Its private halves are wiped when
// it is released.
struct PreparedKey {
  crypto::XWingKeyPair key_pair;
  std::string agent_id;
  std::string item_id;
  async::Clock::SteadyTime deadline;
};

struct LiveReveal {
  FieldMap fields;
  async::Clock::SteadyTime deadline;
};

// The vault's managed state: the prepared recipient keys and the live reveals, each map behind
// its own mutex, held only for the map operation and never both at once (live reveals first when
// both are needed). A holder cannot end with a fatal error while holding either, so no lock is
// ever left poisoned. Nothing is kept on disk.
class AgentVaultState {
 public:
  // `clock` must outlive the state and every task the vault commands start.
  AgentVaultState(async::Clock& clock, VaultSignerTables signer_tables,
                  std::shared_ptr<GuardedClipboard> clipboard);
  AgentVaultState(const AgentVaultState&) = delete;
  AgentVaultState& operator=(const AgentVaultState&) = delete;

  async::Clock& clock() const { return clock_; }
  const VaultSignerTables& signer_tables() const { return signer_tables_; }
  const std::shared_ptr<GuardedClipboard>& clipboard() const { return clipboard_; }

  // Removes the entry under prepId and hands its key pair out only when it was made for this
  // agent and item and its deadline is still ahead; either way the entry is gone.
  std::expected<crypto::XWingKeyPair, VaultError> take_prepared_key(std::string_view prep_id,
                                                                    std::string_view agent_id,
                                                                    std::string_view item_id);
  // Sweeps the expired prepared keys, then inserts (replacing an entry under the same id).
  void prepared_key_insert(std::string prep_id, PreparedKey key, async::Clock::SteadyTime now);
  // Sweeps the expired live reveals, then inserts (replacing an entry under the same id).
  void live_reveal_insert(std::string reveal_id, LiveReveal reveal, async::Clock::SteadyTime now);
  // Removes every entry whose deadline is not after now: live reveals, then prepared keys.
  void vault_sweep_expired(async::Clock::SteadyTime now);
  // Sweeps the expired live reveals, then copies the value of `field` in the reveal under
  // revealId; none when either is unknown.
  std::optional<SecretString> live_field_copy(std::string_view reveal_id, std::string_view field,
                                              async::Clock::SteadyTime now);
  // Removes a live reveal and then a prepared key under this id, when there are.
  void forget(std::string_view id);

  std::size_t live_reveal_count() const;
  std::size_t prepared_key_count() const;

 private:
  async::Clock& clock_;
  const VaultSignerTables signer_tables_;
  const std::shared_ptr<GuardedClipboard> clipboard_;

  mutable std::mutex live_mutex_;
  std::map<std::string, LiveReveal, std::less<>> live_;
  mutable std::mutex prepared_mutex_;
  std::map<std::string, PreparedKey, std::less<>> prepared_;
};

}  // namespace tessary::agent_vault
