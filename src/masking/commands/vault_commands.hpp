#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "masking/persist/vault_file.hpp"
#include "masking/vault/vault_store.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "token_store/session_key.hpp"

// The commands the page manages the mask vaults with, and placeholder restoring. The "task"
// commands run their store work on the blocking pool, where the store's plain mutexes may be
// held without stalling a runtime worker.
namespace tessary::masking {

// The most bytes one call masks or restores.
inline constexpr std::size_t kMaskTextLimit = 2'097'152;

// Empty or Unicode White_Space only.
bool text_is_blank(std::string_view text);

// The sentence that refuses a text longer than kMaskTextLimit; none for a text within it.
std::optional<std::string> mask_text_size_check(std::string_view text);

using SessionKeySource =
    std::function<std::expected<token_store::SessionKey, token_store::TokenStoreError>()>;

// Attaches the person: refuses a blank id (Unicode white space trimmed, the id used untrimmed),
// the folder's error text or the key's TokenStoreError text, else loads the file
// "mask-vaults.bin" in `data_dir` and logs the info line.
std::expected<VaultLoadResult, std::string> mask_vaults_attach_apply(
    VaultStore& store, std::string_view human_id,
    const std::expected<std::filesystem::path, std::string>& data_dir, const SessionKeySource& key);

// Removes the restored vaults of `org_id` whose conversation is not listed (those of
// "conv_space_" conversations kept) and rewrites the file when any went; returns how many.
std::uint64_t mask_vaults_reconcile_apply(VaultStore& store, std::string_view org_id,
                                          const std::vector<std::string>& conversation_ids);

// Removes every vault bound to the conversation (any org) and rewrites the file when any went;
// returns how many.
std::uint64_t mask_vault_forget_apply(VaultStore& store, std::string_view conversation_id);

// Binds the vault to the conversation (a new bind sequence number only when the binding
// changes) and rewrites the file, also when nothing changed. False when there is no such vault.
bool mask_vault_bind_apply(VaultStore& store, std::string_view vault_id,
                           std::string conversation_id, std::string org_id);

// The conversation's current vault: of those bound to it, the one with the largest bind
// sequence number. No sweep; last_use unchanged.
std::optional<std::string> mask_vault_current(VaultStore& store, std::string_view conversation_id);

// The original a placeholder stands for: exactly 8 letters A-Z after its last "_" name the
// vault. Sweeps first; refreshes the vault's last_use when found.
std::optional<std::string> placeholder_resolve(VaultStore& store, std::string_view placeholder);

struct MaskNames {
  std::map<std::string, std::string> names;  // normalised placeholder -> original
  std::vector<std::string> unresolved;       // in order of first occurrence
};

// Every recognised placeholder of `text`, normalised and resolved once each; or the size
// sentence.
std::expected<MaskNames, std::string> mask_names_apply(VaultStore& store, std::string_view text);

// {"names":{...},"unresolved":[...]}, names in byte order.
std::string mask_names_json(const MaskNames& names);

// The command bodies.
boost::asio::awaitable<shell::Outcome> mask_vaults_attach(std::string human_id,
                                                          std::shared_ptr<VaultStore> store,
                                                          shell::App app);
boost::asio::awaitable<shell::Outcome> mask_vaults_reconcile(
    std::string org_id, std::vector<std::string> conversation_ids,
    std::shared_ptr<VaultStore> store);
boost::asio::awaitable<shell::Outcome> mask_vault_forget_conversation(
    std::string conversation_id, std::shared_ptr<VaultStore> store);
boost::asio::awaitable<shell::Outcome> mask_vault_bind(std::string vault_id,
                                                       std::string conversation_id,
                                                       std::string org_id,
                                                       std::shared_ptr<VaultStore> store);
// Synchronous, on the main thread: both take only the vault-map lock, briefly.
shell::Outcome mask_vault_for_conversation(std::string conversation_id,
                                           std::shared_ptr<VaultStore> store);
shell::Outcome mask_lease_release(std::string vault_id, std::string lease_id,
                                  std::shared_ptr<VaultStore> store);
boost::asio::awaitable<shell::Outcome> mask_names(std::string text,
                                                  std::shared_ptr<VaultStore> store);

}  // namespace tessary::masking
