/*
 * Turns the ledger into its file text and back, and forgets expired entries.
 */
#include "computer/claims_ledger.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace tessary::computer {

void claims_ledger_prune(ClaimsLedger& ledger, std::uint64_t now) {
  // The comparison is strict: at second 100 an entry expiring at 100 stays and one expiring at 99
  // goes.
  std::erase_if(ledger, [now](const ClaimedCall& entry) { return entry.expires_at < now; });
}

std::optional<ClaimsLedger> claims_ledger_read(std::string_view bytes, std::uint64_t now) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  ClaimsLedger ledger;
  for (const json::Value& item : *parsed) {
    // One bad pair rejects the whole text, since skipping it could let a repeated call through. -1
    // and 100.0 fail as well, not being unsigned integers.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() ||
        !item[1].is_number_unsigned()) {
      return std::nullopt;
    }
    ledger.push_back(ClaimedCall{item[0].get<std::string>(), item[1].get<std::uint64_t>()});
  }
  // Pruning before the cut keeps expired entries from taking the places of live ones.
  claims_ledger_prune(ledger, now);
  if (ledger.size() > kClaimsLimit) ledger.resize(kClaimsLimit);
  return ledger;
}

void claims_entry_write(std::string& out, const ClaimedCall& entry) {
  out += '[';
  json::write_string(out, entry.call);
  out += ',';
  json::write_u64(out, entry.expires_at);
  out += ']';
}

std::string claims_ledger_write(const ClaimsLedger& ledger) {
  std::string out;
  out.reserve(128);
  out += '[';
  bool first = true;
  for (const ClaimedCall& entry : ledger) {
    if (!first) out += ',';
    first = false;
    claims_entry_write(out, entry);
  }
  out += ']';
  return out;
}

}  // namespace tessary::computer
