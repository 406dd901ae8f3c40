#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::computer {

class ComputerState;

// The longest snapshot id and element number of an element reference.
inline constexpr std::size_t kSnapshotIdMaxBytes = 64;
inline constexpr std::size_t kElementNumberMaxDigits = 10;

// The snapshot id of "@<id>:e<digits>" (borrowed from `text`), or none.
std::optional<std::string_view> element_ref_parse(std::string_view text);

// The app and run recorded with a snapshot.
struct SnapshotOwner {
  std::string app;
  std::uint64_t run = 0;

  friend bool operator==(const SnapshotOwner&, const SnapshotOwner&) = default;
};

// The ledger's entry for `snapshot_id` (byte-equal), or none.
std::optional<SnapshotOwner> snapshot_ledger_find(ComputerState& state,
                                                  std::string_view snapshot_id);

}  // namespace tessary::computer
