#include "computer/tools/element_ref.hpp"

#include <mutex>

#include "base/text/percent.hpp"
#include "computer/computer_state.hpp"

namespace tessary::computer {

std::optional<std::string_view> element_ref_parse(std::string_view text) {
  if (!text.starts_with('@')) return std::nullopt;
  text.remove_prefix(1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, colon);
  if (id.empty() || id.size() > kSnapshotIdMaxBytes || !text::stream_id_is_valid(id)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with('e')) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty() || rest.size() > kElementNumberMaxDigits) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return id;
}

std::optional<SnapshotOwner> snapshot_ledger_find(ComputerState& state,
                                                  std::string_view snapshot_id) {
  std::lock_guard lock(state.ledger_mutex);
  for (const SnapshotEntry& entry : state.ledger) {
    if (entry.id == snapshot_id) return SnapshotOwner{entry.app, entry.run};
  }
  return std::nullopt;
}

}  // namespace tessary::computer
