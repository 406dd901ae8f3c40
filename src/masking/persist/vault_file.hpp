#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zeroize.hpp"
#include "masking/vault/vault_store.hpp"
#include "token_store/session_key.hpp"

// The sealed file of the bound vaults: a sealed blob whose plaintext is "tessary:mask-vaults:v1",
// a line feed and one compact JSON snapshot of the bound vaults of the attached person.
namespace tessary::masking {

inline constexpr std::string_view kVaultFileHeader = "tessary:mask-vaults:v1";
inline constexpr std::string_view kVaultFileName = "mask-vaults.bin";

// One [placeholder, original] pair; both texts are wiped when freed.
struct VaultEntry {
  VaultText placeholder;
  VaultText original;
};

struct VaultRecord {
  std::string id;
  std::string disc;
  std::string conversation_id;
  std::string org_id;
  std::vector<VaultEntry, ZeroizingAllocator<VaultEntry>> entries;
};

struct Snapshot {
  std::string owner;
  std::vector<VaultRecord> vaults;
};

struct VaultLoadResult {
  std::uint64_t vaults = 0;
  std::uint64_t bytes = 0;
  bool discarded = false;
  friend bool operator==(const VaultLoadResult&, const VaultLoadResult&) = default;
};

// The record of a bound vault; none for an unbound one.
std::optional<VaultRecord> mask_vault_snapshot(const MaskVault& vault);

// The exact number of bytes snapshot_write appends.
std::size_t snapshot_encoded_length(const Snapshot& snapshot);
// Appends the snapshot as compact JSON, keys in the file's order.
void snapshot_write(std::string& out, const Snapshot& snapshot);
// Reads a snapshot: keys in any order, unknown keys skipped, records also as arrays of their
// values; none on a missing, repeated or mistyped key, a wrong array length or trailing text.
// Strings are unescaped into buffers that are wiped before they are freed.
std::optional<Snapshot> snapshot_read(std::string_view json);

// The snapshot in a file's plaintext: the header, a line feed, then snapshot_read's text; none
// otherwise.
std::optional<Snapshot> mask_vaults_plaintext_read(std::string_view plaintext);

// Writes the file for the bound vaults of the store, or deletes it when there is none. The
// caller holds the persist lock and passes the attachment it guards. Failures are logged only.
void mask_vaults_persist(VaultStore& store, const VaultAttachment& attachment);

// Attaches `human_id` and restores their vaults from `path` (once per person). The caller has
// refused a blank id.
VaultLoadResult mask_vaults_load(VaultStore& store, const std::filesystem::path& path,
                                 const token_store::SessionKey& key, std::string_view human_id);

}  // namespace tessary::masking
