// libFuzzer target: the files the program seals and keeps on disk, read back from any bytes. The
// first byte picks the file; with its bit 3 set, the rest is first sealed under a fixed key and
// opened again (a torn copy of the sealed file must not open), as the loaders do.
//   0  The sealed blob itself: what opens is the blob less 28 bytes; what is sealed opens to
//      itself, and never once cut short or with a byte changed.
//   1  "session.bin"'s plaintext          2  the policy book ("computer-use.bin")
//   3  "local-mcp.bin"'s plaintext         4  the call claims ledger ("computer-use-calls.json")
//   5  "mask-vaults.bin"'s plaintext       6  a person's set-upload roots
//   7  "run-marker.json"
// Each reader refuses what it cannot read (or reads the documented fallback), and what it reads,
// its writer writes as a text that reads back the same and writes again to the same text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/set_upload/roots_file.hpp"
#include "computer/claims_ledger.hpp"
#include "computer/policy_book.hpp"
#include "hang/run_marker.hpp"
#include "local_mcp/store.hpp"
#include "masking/persist/vault_file.hpp"
#include "support/fuzz_check.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session/session_file.hpp"

namespace {

using namespace tessary;
using tessary::test::fuzz_fail;

constexpr token_store::SessionKey kKey = [] {
  token_store::SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}();

std::string_view text_of(crypto::ByteView bytes) { return crypto::as_text(bytes); }

void check_blob(std::string_view input) {
  const crypto::ByteView bytes = crypto::as_bytes(input);
  if (const auto opened = token_store::sealed_blob_open(bytes, kKey);
      opened && opened->size() + token_store::kSealedBlobOverhead != bytes.size()) {
    fuzz_fail("a blob opened to the wrong length", input);
  }
  auto sealed = token_store::session_seal(bytes, kKey);
  if (!sealed) fuzz_fail("sealing failed", input);
  if (sealed->size() != bytes.size() + token_store::kSealedBlobOverhead) {
    fuzz_fail("sealed length", input);
  }
  const auto opened = token_store::sealed_blob_open(*sealed, kKey);
  if (!opened || text_of({opened->data(), opened->size()}) != input) {
    fuzz_fail("sealed blob does not open to itself", input);
  }
  // Torn at every length the input's first byte picks, and with one byte changed.
  const std::size_t cut = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % sealed->size();
  if (token_store::sealed_blob_open(crypto::ByteView(*sealed).first(cut), kKey)) {
    fuzz_fail("a torn blob opened", input);
  }
  (*sealed)[cut] ^= 0x01;
  if (token_store::sealed_blob_open(*sealed, kKey)) fuzz_fail("a changed blob opened", input);
}

void check_session(std::string_view input) {
  const auto tokens = token_store::session_plaintext_parse(input);
  if (!tokens) return;
  const std::string written = token_store::session_plaintext_build(tokens->bearer, tokens->refresh);
  // With a refresh token the text is what was read; without one the writer adds the line feed
  // that ends the bearer token and reads back an empty refresh token.
  if (tokens->refresh && written != input) fuzz_fail("session text", input);
  const auto again = token_store::session_plaintext_parse(written);
  if (!again || again->bearer != tokens->bearer ||
      again->refresh != tokens->refresh.value_or(std::string())) {
    fuzz_fail("session round trip", input);
  }
}

void check_policy_book(std::string_view input) {
  const auto book = computer::policy_file_parse(input);
  if (!book) return;
  const std::string written = computer::policy_file_plaintext(*book);
  const auto again = computer::policy_file_parse(written);
  if (!again || *again != *book) fuzz_fail("policy book round trip", input);
  if (computer::policy_file_plaintext(*again) != written) fuzz_fail("policy book writer", input);
}

void check_local_mcp(std::string_view input) {
  const auto records = local_mcp::local_mcp_store_plaintext_read(input);
  if (!records) return;
  const std::string written = local_mcp::local_mcp_store_plaintext(*records);
  const auto again = local_mcp::local_mcp_store_plaintext_read(written);
  if (!again || *again != *records) fuzz_fail("local MCP round trip", input);
  if (local_mcp::local_mcp_store_plaintext(*again) != written) fuzz_fail("local MCP writer", input);
}

void check_claims(std::string_view input) {
  constexpr std::uint64_t kNow = 1000;
  const auto ledger = computer::claims_ledger_read(input, kNow);
  if (!ledger) return;
  if (ledger->size() > computer::kClaimsLimit) fuzz_fail("ledger over its limit", input);
  for (const auto& entry : *ledger) {
    if (entry.expires_at < kNow) fuzz_fail("an expired claim kept", input);
  }
  const std::string written = computer::claims_ledger_write(*ledger);
  const auto again = computer::claims_ledger_read(written, kNow);
  if (!again || *again != *ledger) fuzz_fail("ledger round trip", input);
  if (computer::claims_ledger_write(*again) != written) fuzz_fail("ledger writer", input);
}

bool same_snapshot(const masking::Snapshot& a, const masking::Snapshot& b) {
  if (a.owner != b.owner || a.vaults.size() != b.vaults.size()) return false;
  for (std::size_t i = 0; i < a.vaults.size(); ++i) {
    const auto &x = a.vaults[i], &y = b.vaults[i];
    if (x.id != y.id || x.disc != y.disc || x.conversation_id != y.conversation_id ||
        x.org_id != y.org_id || x.entries.size() != y.entries.size()) {
      return false;
    }
    for (std::size_t j = 0; j < x.entries.size(); ++j) {
      if (x.entries[j].placeholder != y.entries[j].placeholder ||
          x.entries[j].original != y.entries[j].original) {
        return false;
      }
    }
  }
  return true;
}

std::string mask_vaults_plaintext(const masking::Snapshot& snapshot) {
  std::string out(masking::kVaultFileHeader);
  out.push_back('\n');
  const std::size_t before = out.size();
  masking::snapshot_write(out, snapshot);
  if (out.size() - before != masking::snapshot_encoded_length(snapshot)) {
    fuzz_fail("snapshot length", out);
  }
  return out;
}

void check_mask_vaults(std::string_view input) {
  const auto snapshot = masking::mask_vaults_plaintext_read(input);
  if (!snapshot) return;
  const std::string written = mask_vaults_plaintext(*snapshot);
  const auto again = masking::mask_vaults_plaintext_read(written);
  if (!again || !same_snapshot(*again, *snapshot)) fuzz_fail("mask vaults round trip", input);
  if (mask_vaults_plaintext(*again) != written) fuzz_fail("mask vaults writer", input);
}

void check_set_roots(std::string_view input) {
  const std::vector<std::string> roots = chat::set_upload::set_upload_roots_read(input);
  const auto written = chat::set_upload::set_upload_roots_text(roots);
  if (!written) fuzz_fail("read roots that cannot be written", input);
  if (chat::set_upload::set_upload_roots_read(*written) != roots)
    fuzz_fail("roots round trip", input);
}

void check_run_marker(std::string_view input) {
  const auto marker = hang::run_marker_read(input);
  if (!marker) return;
  const std::string written = hang::run_marker_json(*marker);
  const auto again = hang::run_marker_read(written);
  if (!again || *again != *marker) fuzz_fail("run marker round trip", input);
  if (hang::run_marker_json(*again) != written) fuzz_fail("run marker writer", input);
}

void check_file(int which, std::string_view plaintext) {
  switch (which) {
    case 1:
      check_session(plaintext);
      break;
    case 2:
      check_policy_book(plaintext);
      break;
    case 3:
      check_local_mcp(plaintext);
      break;
    case 4:
      check_claims(plaintext);
      break;
    case 5:
      check_mask_vaults(plaintext);
      break;
    case 6:
      check_set_roots(plaintext);
      break;
    case 7:
      check_run_marker(plaintext);
      break;
    default:
      check_blob(plaintext);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  return tessary::test::fuzz_run([&] {
    const int which = data[0] & 7;
    if ((data[0] & 8) == 0 || which == 0) {
      check_file(which, input);
      return;
    }
    // As the loaders read it: sealed on disk, opened, then parsed.
    auto sealed = token_store::session_seal(crypto::as_bytes(input), kKey);
    if (!sealed) fuzz_fail("sealing failed", input);
    sealed->pop_back();
    if (token_store::sealed_blob_open(*sealed, kKey)) fuzz_fail("a torn file opened", input);
    sealed = token_store::session_seal(crypto::as_bytes(input), kKey);
    const auto opened = token_store::sealed_blob_open(*sealed, kKey);
    if (!opened) fuzz_fail("a sealed file does not open", input);
    check_file(which, text_of({opened->data(), opened->size()}));
  });
}
