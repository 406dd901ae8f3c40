/*
 * Turns an agent's proxy token into a file that opens only with a key derived from this machine's
 * id, and removes that file again. A caller derives the key first and hands it to the write, which
 * builds the JSON, seals it in memory and puts only sealed bytes on disk. Writing and removing
 * both get their path from the same function, so a key id it refuses reaches neither.
 */
#include "agent_ssh/proxy_token.hpp"

#include <unistd.h>

#include <iterator>
#include <utility>

#include "agent_ssh/files.hpp"
#include "agent_ssh/ssh_ids.hpp"
#include "base/json/writer.hpp"
#include "config/ssh_proxy_token_labels.hpp"
#include "crypto/hash.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/machine_guid.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh {
namespace {

// Wipes the buffer on every way out of the scope.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { zeroize_bytes(text); }
};

}  // namespace

std::string proxy_secret_json(const ProxySecret& secret) {
  // Sized exactly up front: a buffer that grew would leave the token in the block it outgrew.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"agentId", secret.agent_id},
      {"keyId", secret.key_id},
      {"token", secret.token.view()},
      {"connectUrl", secret.connect_url}};
  // With one-letter values the sum is 5 + 13 + 11 + 11 + 16 = 56, the exact length of the text. A
  // new member in the array is counted by itself, but a change to the punctuation has to be made
  // here too.
  std::size_t size = 2 + std::size(members) - 1;  // braces and commas
  for (const auto& [name, value] : members) {
    size += name.size() + 5;  // two pairs of quotes and the colon
    // Adds the length after escaping to size: a quote or a newline counts as two bytes.
    json::json_string_escaped_length(value, size);
  }
  std::string out;
  out.reserve(size);
  json::ObjectWriter object(out);
  for (const auto& [name, value] : members) json::write_string(object.key(name), value);
  object.close();
  return out;
}

std::expected<token_store::SessionKey, std::string> proxy_token_key(
    const platform::MachineIdSource& source) {
  auto guid = token_store::machine_guid_read(source);
  // A blank id would seal every such machine's tokens under one and the same key.
  if (guid && guid->empty())
    guid = std::unexpected(token_store::TokenStoreError::unavailable("the machine id is empty"));
  if (!guid) return std::unexpected(token_store::token_store_error_display(guid.error()));
  token_store::SessionKey key{};
  // The same id and labels give the same key again, so changing either label makes the tokens
  // already sealed unreadable.
  const auto derived =
      crypto::hkdf_sha256(crypto::as_bytes(config::kSshProxyTokenSalt), crypto::as_bytes(*guid),
                          crypto::as_bytes(config::kSshProxyTokenInfo), key);
  if (!derived) return std::unexpected(std::string(derived.error().what));
  return key;
}

std::optional<std::filesystem::path> proxy_token_path(const std::filesystem::path& home,
                                                      std::string_view key_id) {
  // The id becomes a file name, so it is checked before it is joined to the folder.
  if (!is_valid_key_id(key_id)) return std::nullopt;
  return ssh_product_dir(home) / "tokens" / (std::string(key_id) + ".bin");
}

std::expected<void, std::string> write_proxy_secret(const std::filesystem::path& home,
                                                    const ProxySecret& secret,
                                                    const token_store::SessionKey& key,
                                                    const platform::OwnerAccess& owner) {
  const auto path = proxy_token_path(home, secret.key_id);
  // Checked before any folder is made, so a refused id leaves nothing behind.
  if (!path) return std::unexpected(std::string("unexpected key id"));
  if (auto made = folders_create(path->parent_path()); !made) return made;
  std::string plaintext = proxy_secret_json(secret);
  // Declared after plaintext, so it is destroyed first and wipes the buffer while the string still
  // owns it.
  const WipeOnExit wipe{plaintext};
  const auto sealed = token_store::session_seal(crypto::as_bytes(plaintext), key);
  if (!sealed) return std::unexpected(sealed.error().message);
  if (auto written = token_store::atomic_file_write(*path, *sealed); !written) {
    return std::unexpected(written.error().message);
  }
  // Runs after every write, because the rename puts a new file at the path.
  owner.restrict_to_owner(*path);
  return {};
}

void remove_proxy_token(const std::filesystem::path& home, std::string_view key_id) {
  if (const auto path = proxy_token_path(home, key_id)) (void)::unlink(path->c_str());
}

}  // namespace tessary::agent_ssh
