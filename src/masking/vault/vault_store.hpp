#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/clock.hpp"
#include "base/zeroize.hpp"
#include "masking/spans/span.hpp"

namespace tessary::masking {

// A text a vault holds (a placeholder or an original). Its heap buffer is zeroed by the
// allocator before it is freed; a short text lives inside its map node, which the node
// allocator zeroes in turn, so nothing a vault held survives in freed memory.
using VaultText = ZeroizingString;
template <class Key, class Value>
using WipingMap =
    std::map<Key, Value, std::less<>, ZeroizingAllocator<std::pair<const Key, Value>>>;

using SteadyTime = async::Clock::SteadyTime;

// The conversation a vault belongs to, both ids as the page gave them.
struct VaultBinding {
  std::string conversation_id;
  std::string org_id;
  friend bool operator==(const VaultBinding&, const VaultBinding&) = default;
};

// One masking session: which placeholder stands for which original.
struct MaskVault {
  std::string id;    // "mv_" + disc
  std::string disc;  // 8 letters of "BCDFGHJKMNPQRSTVWXZ", unique among the live vaults
  std::optional<VaultBinding> binding;
  std::uint64_t bind_seq = 0;  // 0 while never bound
  SteadyTime last_use{};
  WipingMap<VaultText, VaultText> by_placeholder;  // placeholder -> original as recorded
  WipingMap<std::pair<SpanKind, VaultText>, VaultText>
      by_original;                             // (kind, turkish_lowercase(original)) -> placeholder
  std::map<std::uint64_t, SteadyTime> leases;  // lease number -> expiry
  std::string tag;                             // between "[" and the prefix; always empty here
  bool restored = false;                       // rebuilt from the vault file
};

// Conversation vaults by vault id.
using VaultMap = std::map<std::string, MaskVault>;

// Whose vaults these are, where they are kept and the key that seals them.
struct VaultAttachment {
  std::filesystem::path path;  // "mask-vaults.bin" in the application data folder
  std::string owner;           // the signed-in person's human id, as the page gave it
  SecretBytes key;             // the machine-bound storage key (32 bytes)
};

// Fills the span with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's generator.
RandomSource os_random_source();

inline constexpr std::string_view kDiscAlphabet = "BCDFGHJKMNPQRSTVWXZ";
inline constexpr std::chrono::seconds kVaultIdleLimit{3600};
inline constexpr std::chrono::seconds kVaultLeaseLife{7200};

// The managed state of the mask vaults. Lock order: `persist_mutex`, then `vaults_mutex`, then
// `bind_seq_mutex`; `lease_seq_mutex` is only ever taken alone. A panic ends the process, so a
// lock is never left behind broken.
struct VaultStore {
  explicit VaultStore(async::Clock& clock = async::system_clock(),
                      RandomSource random = os_random_source());
  VaultStore(const VaultStore&) = delete;
  VaultStore& operator=(const VaultStore&) = delete;

  std::mutex persist_mutex;  // guards `attachment`
  std::optional<VaultAttachment> attachment;
  std::mutex lease_seq_mutex;  // guards `lease_seq`
  std::uint64_t lease_seq = 0;
  std::mutex bind_seq_mutex;  // guards `bind_seq`
  std::uint64_t bind_seq = 0;
  std::mutex vaults_mutex;  // guards `vaults`
  VaultMap vaults;
  // Shared by every vault: placeholder numbers are never reused within a process.
  std::atomic<std::uint32_t> placeholder_counter{0};

  async::Clock& clock;
  RandomSource random;
};

// A fresh unbound vault, last used now.
MaskVault mask_vault_create(const VaultStore& store, std::string id, std::string disc);

// Draws a disc no live vault has. The caller holds the vault-map lock. Panics with "OS random
// generator unavailable" when the random source fails.
std::string mask_vault_disc_draw(VaultStore& store);

// Creates and inserts an unbound vault under a fresh id; returns the id. Takes the vault-map
// lock itself.
std::string mask_vault_open_new(VaultStore& store);

// Drops expired leases (expiry at or before now), then every unbound vault with no lease left
// that has been idle for `kVaultIdleLimit` or longer. Takes the vault-map lock itself.
void mask_vault_store_sweep(VaultStore& store);

// The next lease number (the first of a process is 1). Takes the lease-sequence lock alone.
std::uint64_t mask_vault_lease_number_take(VaultStore& store);
// "ml_" + number.
std::string lease_id_text(std::uint64_t number);
// Reads "ml_" + a decimal u64, optionally signed "+".
std::optional<std::uint64_t> lease_id_parse(std::string_view lease_id);

// True when the vault's lease named by `lease_id` was removed. Takes the vault-map lock itself;
// leaves `last_use` and the file alone.
bool mask_vault_lease_release(VaultStore& store, std::string_view vault_id,
                              std::string_view lease_id);

// Wipes everything the vault holds of the person's data (placeholders and originals).
void mask_vault_record_drop(MaskVault& vault);
// Removes one vault and wipes it. The caller holds the vault-map lock.
void mask_vault_remove(VaultMap& vaults, VaultMap::iterator vault);
// Drops every vault, each wiped as it goes; the map is left empty. The caller holds the vault-map
// lock.
void mask_vaults_clear(VaultMap& vaults);

// Gives the vault `binding` when it differs from its current one, with the next bind sequence
// number; returns whether anything changed. The caller holds the vault-map lock; the
// bind-sequence lock is taken here.
bool mask_vault_binding_apply(VaultStore& store, MaskVault& vault, VaultBinding binding);

// The next placeholder number: the counter after an atomic increment. Nothing once the counter
// has reached its largest value: a number is never given out twice.
std::optional<std::uint32_t> placeholder_number_take(VaultStore& store);
// Raises the counter to at least `number` (an atomic maximum).
void placeholder_counter_raise(VaultStore& store, std::uint32_t number);
// "[" + tag + prefix + "_" + number + "_" + disc + "]".
VaultText placeholder_text(std::string_view tag, SpanKind kind, std::uint32_t number,
                           std::string_view disc);

struct PlaceholderParts {
  std::string_view prefix;
  std::uint32_t number = 0;
  friend bool operator==(const PlaceholderParts&, const PlaceholderParts&) = default;
};
// Reads a placeholder's prefix and number ("[U_KISI_12_…]" -> KISI, 12); the disc is not
// examined.
std::optional<PlaceholderParts> placeholder_parse(std::string_view text);
// The kind whose prefix this is (one leading "U_" dropped); exact and upper case only.
std::optional<SpanKind> placeholder_prefix_kind(std::string_view prefix);

// Deletes the vault file. A missing file is no failure; any other failure is logged as a warning
// and not reported.
void mask_vaults_file_remove(const std::filesystem::path& path);

}  // namespace tessary::masking
