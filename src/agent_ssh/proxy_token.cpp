#include "agent_ssh/proxy_token.hpp"

#include <unistd.h>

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
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("agentId"), secret.agent_id);
  json::write_string(object.key("keyId"), secret.key_id);
  json::write_string(object.key("token"), secret.token.view());
  json::write_string(object.key("connectUrl"), secret.connect_url);
  object.close();
  return out;
}

std::expected<token_store::SessionKey, std::string> proxy_token_key(
    const platform::MachineIdSource& source) {
  const auto guid = token_store::machine_guid_read(source);
  if (!guid) return std::unexpected(token_store::token_store_error_display(guid.error()));
  token_store::SessionKey key{};
  const auto derived =
      crypto::hkdf_sha256(crypto::as_bytes(config::kSshProxyTokenSalt), crypto::as_bytes(*guid),
                          crypto::as_bytes(config::kSshProxyTokenInfo), key);
  if (!derived) return std::unexpected(std::string(derived.error().what));
  return key;
}

std::optional<std::filesystem::path> proxy_token_path(const std::filesystem::path& home,
                                                      std::string_view key_id) {
  if (!is_valid_key_id(key_id)) return std::nullopt;
  return ssh_product_dir(home) / "tokens" / (std::string(key_id) + ".bin");
}

std::expected<void, std::string> write_proxy_secret(const std::filesystem::path& home,
                                                    const ProxySecret& secret,
                                                    const token_store::SessionKey& key,
                                                    const platform::OwnerAccess& owner) {
  const auto path = proxy_token_path(home, secret.key_id);
  if (!path) return std::unexpected(std::string("unexpected key id"));
  if (auto made = folders_create(path->parent_path()); !made) return made;
  std::string plaintext = proxy_secret_json(secret);
  const WipeOnExit wipe{plaintext};
  const auto sealed = token_store::session_seal(crypto::as_bytes(plaintext), key);
  if (!sealed) return std::unexpected(sealed.error().message);
  if (auto written = token_store::atomic_file_write(*path, *sealed); !written) {
    return std::unexpected(written.error().message);
  }
  owner.restrict_to_owner(*path);
  return {};
}

void remove_proxy_token(const std::filesystem::path& home, std::string_view key_id) {
  if (const auto path = proxy_token_path(home, key_id)) (void)::unlink(path->c_str());
}

}  // namespace tessary::agent_ssh
