/*
 * Turns the service's JSON about SSH keys into values that can be installed. A body passes through
 * parse_server_reply first, then through read_created_key for a registration or
 * listed_keys_of_reply for a key list. Those readers check only presence and type;
 * validate_created_key applies the rules on content, using the alias, host key and address checks.
 * The functions share no state, and a failed reading yields none rather than a partly filled
 * result.
 */
#include "agent_ssh/created_key.hpp"

#include "agent_ssh/ssh_ids.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "gateway/gateway_clients.hpp"
#include "net/url/url.hpp"

namespace tessary::agent_ssh {

std::expected<json::Value, SshCommandError> parse_server_reply(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(SshCommandError::local(std::string(kReplyUnreadable)));
  // Only one level is unwrapped. A "data" of null is returned as null, which read_created_key
  // refuses but listed_keys_of_reply takes as an empty list.
  if (value->is_object()) {
    const auto data = value->find("data");
    if (data != value->end()) return json::Value(*data);
  }
  return std::move(*value);
}

std::optional<CreatedKey> read_created_key(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  // Missing and mistyped members both give nullptr. The pointer refers into `value`, so the
  // strings are copied into the key below.
  const auto text_member = [&](const char* name) -> const std::string* {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* key_id = text_member("keyId");
  const std::string* token = text_member("proxyToken");
  const std::string* url = text_member("connectUrl");
  const auto hosts = value.find("hostKeys");
  if (key_id == nullptr || token == nullptr || url == nullptr || hosts == value.end() ||
      !hosts->is_array()) {
    return std::nullopt;
  }
  CreatedKey key;
  key.key_id = *key_id;
  key.proxy_token = SecretString(*token);
  key.connect_url = *url;
  for (const auto& entry : *hosts) {
    // One entry that is not a string fails the whole reply. An empty array passes here and is
    // refused later by validate_created_key.
    if (!entry.is_string()) return std::nullopt;
    key.host_keys.push_back(entry.get<std::string>());
  }
  if (const auto user = value.find("sshUser"); user != value.end() && !user->is_null()) {
    if (!user->is_string()) return std::nullopt;
    key.ssh_user = user->get<std::string>();
  }
  return key;
}

namespace {

// A string, or none for null or a missing value; any other type fails.
std::optional<std::optional<std::string>> optional_text(const json::Value* value) {
  // The two levels differ: an outer none is a failure, while a held inner none is a valid "no
  // user". Returning std::nullopt here would turn a missing user into an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->get<std::string>());
}

// Both shapes are reduced to two pointers and then share the same checks. {"keyId":"sshk_1"},
// ["sshk_1"] and ["sshk_1",null] all give the key sshk_1 without a user; elements after the second
// are ignored.
std::optional<ListedKey> read_listed_key(const json::Value& entry) {
  const json::Value* key_id = nullptr;
  const json::Value* user = nullptr;
  if (entry.is_object()) {
    if (const auto it = entry.find("keyId"); it != entry.end()) key_id = &*it;
    if (const auto it = entry.find("sshUser"); it != entry.end()) user = &*it;
  } else if (entry.is_array()) {
    if (entry.size() > 0) key_id = &entry[0];
    if (entry.size() > 1) user = &entry[1];
  } else {
    return std::nullopt;
  }
  if (key_id == nullptr || !key_id->is_string()) return std::nullopt;
  auto ssh_user = optional_text(user);
  if (!ssh_user) return std::nullopt;
  return ListedKey{key_id->get<std::string>(), std::move(*ssh_user)};
}

}  // namespace

std::optional<std::vector<ListedKey>> read_listed_keys(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ListedKey> keys;
  keys.reserve(value.size());
  for (const auto& entry : value) {
    auto key = read_listed_key(entry);
    // A single bad entry drops the list, so a caller cannot mistake a partial list for the full
    // one.
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::optional<std::vector<ListedKey>> listed_keys_of_reply(const json::Value& reply) {
  if (!reply.is_object()) return std::vector<ListedKey>();
  const auto keys = reply.find("keys");
  // A missing "keys" is an empty list, but "keys" set to null fails, because read_listed_keys
  // accepts only an array.
  if (keys == reply.end()) return std::vector<ListedKey>();
  return read_listed_keys(*keys);
}

// The result points into `keys` and is valid only while that vector lives unchanged; nullptr means
// no match.
const ListedKey* find_listed_key(const std::vector<ListedKey>& keys, std::string_view key_id) {
  for (const ListedKey& key : keys) {
    if (key.key_id == key_id) return &key;
  }
  return nullptr;
}

std::string host_alias_for(std::string_view agent_id, bool development) {
  std::string slug;
  for (char c : agent_id) {
    // The limit counts kept characters, including dashes stripped afterwards: three '_' and then
    // 70 'a' fill the slug with 3 dashes and 61 letters, and 61 letters remain. Dropped characters
    // do not count.
    if (slug.size() == 64) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') slug.push_back(c);
  }
  const std::size_t first = slug.find_first_not_of('-');
  // A slug of dashes alone has no first other character, so it becomes empty and the alias is just
  // "tessary-". Different ids can share an alias: "a_b" and "A-b" both give "tessary-a-b".
  slug = first == std::string::npos ? std::string() : slug.substr(first);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  std::string alias = "tessary-" + slug;
  if (development) alias += "-dev";
  return alias;
}

bool check_connect_url(std::string_view text) {
  const auto parsed = net::Url::parse(text);
  if (!parsed) return false;
  std::string rewritten(text);
  if (parsed->scheme == "ws") {
    const std::size_t at = rewritten.find("ws://");
    if (at == std::string::npos) return false;
    rewritten.replace(at, 5, "http://");
  } else if (parsed->scheme == "wss") {
    const std::size_t at = rewritten.find("wss://");
    if (at == std::string::npos) return false;
    rewritten.replace(at, 6, "https://");
  } else {
    return false;
  }
  return gateway::gateway_url_check(rewritten).has_value();
}

bool is_valid_host_key(std::string_view entry) {
  constexpr std::string_view kPrefix = "ssh-ed25519 ";
  if (!entry.starts_with(kPrefix) || entry.size() == kPrefix.size()) return false;
  const std::string_view encoded = entry.substr(kPrefix.size());
  // A space is outside this set, so a comment or a blank after the key fails here, however lenient
  // the decoder may be.
  for (const char c : encoded) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  const auto blob = text::base64_decode(encoded);
  // The length is 4 + 11 + 4 + 32: a length field, "ssh-ed25519", a second length field and the
  // key. It also guarantees the 19 bytes compared below.
  if (!blob || blob->size() != 51) return false;
  const std::string zero_key(32, '\0');
  const std::string layout = ssh_ed25519_public_blob(zero_key);
  // Only the first 4 + 11 + 4 = 19 bytes are compared, the part that is the same for every Ed25519
  // key, so the key bytes used to build `layout` do not matter.
  return std::equal(layout.begin(), layout.begin() + 19, blob->begin());
}

std::optional<ValidatedKey> validate_created_key(std::string_view agent_id, const CreatedKey& key,
                                                 bool development, std::string_view executable) {
  std::string alias = host_alias_for(agent_id, development);
  if (!is_valid_host_alias(alias) || !is_valid_agent_id(agent_id) || !is_valid_key_id(key.key_id)) {
    return std::nullopt;
  }
  if (key.ssh_user && !is_valid_agent_id(*key.ssh_user)) return std::nullopt;
  // Without this line an empty list would pass, since the loop below would have nothing to refuse.
  if (key.host_keys.empty()) return std::nullopt;
  for (const auto& entry : key.host_keys) {
    if (!is_valid_host_key(entry)) return std::nullopt;
  }
  if (!check_connect_url(key.connect_url)) return std::nullopt;
  // Host keys, address and proxy token are not passed on here; a caller that needs them takes them
  // from `key`.
  return ValidatedKey{std::string(agent_id), key.key_id, std::move(alias), std::string(executable),
                      key.ssh_user};
}

}  // namespace tessary::agent_ssh
