#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/zeroize.hpp"
#include "masking/spans/span.hpp"

namespace tessary::masking {

// A text a vault holds (a placeholder or an original). Its heap buffer is zeroed by the
// allocator before it is freed; a short text lives inside its map node, which the node
// allocator zeroes in turn, so nothing a vault held survives in freed memory.
using VaultText = ZeroizingString;
template <class Key, class Value>
using WipingMap =
    std::map<Key, Value, std::less<Key>, ZeroizingAllocator<std::pair<const Key, Value>>>;

// One masking session: which placeholder stands for which original.
struct MaskVault {
  std::string id;
  WipingMap<VaultText, VaultText> by_placeholder;  // placeholder -> original
  WipingMap<std::pair<SpanKind, VaultText>, VaultText>
      by_original;  // (kind, folded) -> placeholder
};

// Conversation vaults by vault id.
using VaultMap = std::map<std::string, MaskVault>;

// Whose vaults these are and where they are kept.
struct VaultAttachment {
  std::filesystem::path path;  // "mask-vaults.bin" in the application data folder
  std::string owner;           // the signed-in person's human id, as the page gave it
};

// The managed state of the mask vaults. Lock order: `persist_mutex`, then `vaults_mutex`.
struct VaultStore {
  std::mutex persist_mutex;  // guards `attachment`
  std::optional<VaultAttachment> attachment;
  std::mutex vaults_mutex;  // guards `vaults`
  VaultMap vaults;
};

// Drops every vault, each wiped as it goes; the map is left empty. The caller holds the vault-map
// lock.
void mask_vaults_clear(VaultMap& vaults);

// Deletes the vault file. A missing file is no failure; any other failure is logged as a warning
// and not reported.
void mask_vaults_file_remove(const std::filesystem::path& path);

}  // namespace tessary::masking
