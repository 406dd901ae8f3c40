/*
 * Converts server records to and from compact JSON. Reading is driven by the trait
 * specialisations, which tell the JSON reader the keys, the enum texts and how to pick an auth
 * alternative, while writing is done by plain functions that append to one string. The two
 * directions share the enum name tables but each spells out its own keys, so a new member has to
 * be added to both the field tuple and the writer. The specialisations stand ahead of
 * server_records_read because they must be declared before json::read_as is instantiated with
 * these types.
 */
#include "local_mcp/server_record.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "local_mcp/header_pair_read.hpp"

namespace tessary::local_mcp {
namespace {

// Indexed by the numeric value of ServerTransport, so the order must follow the enum's
// declaration: kBuiltIn is 2 and gives "built_in". An enumerator added without a name here would
// index past the end.
constexpr std::array kTransportNames = {std::string_view("streamable_http"),
                                        std::string_view("sse"), std::string_view("built_in")};
// In the declaration order of ServerStatus: kOffline is 3 and gives "offline". These texts are
// stored in the file, and one unknown status makes the whole list unreadable, so renaming an entry
// would make existing files load as empty.
constexpr std::array kStatusNames = {std::string_view("needs_auth"), std::string_view("ready"),
                                     std::string_view("online"), std::string_view("offline"),
                                     std::string_view("error")};

}  // namespace

// The index is not range-checked, so the argument must be a declared enumerator. The returned view
// points at a string literal and stays valid for the whole run.
std::string_view server_transport_name(ServerTransport transport) {
  return kTransportNames[static_cast<std::size_t>(transport)];
}

std::string_view server_status_name(ServerStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

}  // namespace tessary::local_mcp

namespace tessary::json {

// Uses the same table as the writer, so the names written and the names accepted cannot drift
// apart.
template <>
struct EnumTraits<local_mcp::ServerTransport> {
  static constexpr std::string_view kName = "ServerTransport";
  static constexpr std::array kVariants = local_mcp::kTransportNames;
};

template <>
struct EnumTraits<local_mcp::ServerStatus> {
  static constexpr std::string_view kName = "ServerStatus";
  static constexpr std::array kVariants = local_mcp::kStatusNames;
};

// An object tagged by "kind"; the members of the other kinds are skipped like unknown keys.
template <>
struct ValueReader<local_mcp::AuthState> {
  // Holds the raw members until the object ends, because the tag may come after the members it
  // governs, as in {"token":"k","kind":"static"}. The outer optional tells an absent key from one
  // that holds null, which the duplicate check relies on.
  struct Members {
    std::optional<std::string> kind;
    std::optional<Value> token;
    std::optional<Value> www_authenticate;
    std::optional<Value> metadata;
    std::optional<Value> credentials;
  };

  // Reads from the text stream and assigns `out` only after build has succeeded, so a failure
  // leaves it unchanged. Peeking first lets a value of the wrong type be reported as an auth
  // error.
  static ReadStatus read(Reader& reader, local_mcp::AuthState& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kObject) {
      return record_detail::fail(reader.error_here("auth must be an object"));
    }
    if (auto begun = reader.begin_object(); !begun) return begun;
    Members members;
    std::string scratch;
    for (;;) {
      auto key = reader.next_key(scratch);
      if (!key) return record_detail::fail(std::move(key.error()));
      // The outer layer carries a read error; an empty inner one marks the end of the object.
      if (!*key) break;
      const std::string name(**key);
      std::optional<Value>* slot = nullptr;
      if (name == "kind") {
        if (members.kind) return record_detail::fail(reader.error_here("duplicate field `kind`"));
        auto value = reader.read_value();
        if (!value) return record_detail::fail(std::move(value.error()));
        if (!value->is_string()) return record_detail::fail(reader.error_here("kind not a string"));
        members.kind = value->get<std::string>();
        continue;
      }
      if (name == "token") slot = &members.token;
      if (name == "www_authenticate") slot = &members.www_authenticate;
      if (name == "metadata") slot = &members.metadata;
      if (name == "credentials") slot = &members.credentials;
      // An unknown key still has a value that must be consumed, or the next next_key would start
      // in the middle of this member.
      if (!slot) {
        if (auto skipped = reader.skip_value(); !skipped) {
          return record_detail::fail(std::move(skipped.error()));
        }
        continue;
      }
      // Tests whether the key was seen, not what it held, so a second `token` fails even if the
      // first was null. The kind may not be known yet, so {"kind":"none","token":1,"token":2}
      // fails too.
      if (*slot) return record_detail::fail(reader.error_here("duplicate field `" + name + "`"));
      auto value = reader.read_value();
      if (!value) return record_detail::fail(std::move(value.error()));
      *slot = std::move(*value);
    }
    auto built = build(members);
    if (!built) return record_detail::fail(reader.error_here(std::move(built.error())));
    out = std::move(*built);
    return {};
  }

  // Applies the same rules to an auth that is already a parsed value. Repeated keys are looked for
  // in `read`, which sees the members as they stand in the text.
  static ValueStatus from_value(const Value& value, local_mcp::AuthState& out) {
    if (!value.is_object()) return std::unexpected(std::string("auth must be an object"));
    Members members;
    for (const auto& [key, member] : value.items()) {
      if (key == "kind") {
        if (!member.is_string()) return std::unexpected(std::string("kind not a string"));
        members.kind = member.get<std::string>();
      } else if (key == "token") {
        members.token = member;
      } else if (key == "www_authenticate") {
        members.www_authenticate = member;
      } else if (key == "metadata") {
        members.metadata = member;
      } else if (key == "credentials") {
        members.credentials = member;
      }
    }
    auto built = build(members);
    if (!built) return std::unexpected(std::move(built.error()));
    out = std::move(*built);
    return {};
  }

  // Null is absent.
  static std::optional<Value> present(const std::optional<Value>& value) {
    if (!value || value->is_null()) return std::nullopt;
    return value;
  }

  // Shared by both readers, so they accept the same shapes. It looks only at the members the
  // chosen kind uses: {"kind":"none","token":5} gives AuthNone although 5 would be no valid token.
  static std::expected<local_mcp::AuthState, std::string> build(const Members& members) {
    if (!members.kind) return std::unexpected(std::string("missing field `kind`"));
    if (*members.kind == "none") return local_mcp::AuthNone{};
    if (*members.kind == "static") {
      // A null token is present but not a string, so it is refused like a missing one. An empty
      // string is accepted.
      if (!members.token || !members.token->is_string()) {
        return std::unexpected(std::string("static auth needs a string `token`"));
      }
      return local_mcp::AuthStatic{members.token->get<std::string>()};
    }
    if (*members.kind == "o_auth") {
      local_mcp::AuthOAuth auth;
      if (auto www = present(members.www_authenticate)) {
        if (!www->is_string()) return std::unexpected(std::string("www_authenticate not a string"));
        auth.www_authenticate = www->get<std::string>();
      }
      // Metadata and credentials are kept as JSON of any shape. Null becomes absent here and
      // auth_write turns absent back into null, so the pair survives a round trip.
      auth.metadata = present(members.metadata);
      auth.credentials = present(members.credentials);
      return auth;
    }
    return std::unexpected("unknown variant `" + *members.kind + "`");
  }
};

template <>
struct RecordTraits<local_mcp::ToolSummary> {
  using T = local_mcp::ToolSummary;
  static constexpr std::string_view kName = "ToolSummary";
  // These keys must match tool_summary_write. The member input_schema is stored under the
  // camel-case "inputSchema".
  static constexpr auto kFields = std::make_tuple(
      field("name", &T::name), field("description", &T::description),
      field("inputSchema", &T::input_schema), field("annotations", &T::annotations));
};

template <>
struct RecordTraits<local_mcp::ServerRecord> {
  using T = local_mcp::ServerRecord;
  static constexpr std::string_view kName = "ServerRecord";
  // The keys must match server_record_write. A missing key under field_or_default keeps the
  // member's initial value, so a record without "transport" is streamable_http. Under plain
  // `field` only the optional members may be missing; leaving out "status" or "added_at" fails the
  // read.
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("url", &T::url), field("auth", &T::auth),
      field_or_default("transport", &T::transport), field_or_default("headers", &T::headers),
      field("relay_token", &T::relay_token), field("connection_id", &T::connection_id),
      field("human_id", &T::human_id), field("org_id", &T::org_id),
      field("account_label", &T::account_label),
      field("external_account_id", &T::external_account_id), field("server_name", &T::server_name),
      field("server_version", &T::server_version), field_or_default("tools", &T::tools),
      field("status", &T::status), field("last_error", &T::last_error),
      field("added_at", &T::added_at));
};

}  // namespace tessary::json

namespace tessary::local_mcp {
namespace {

// The caller has already written the key through object.key, so something must follow it: an
// absent text becomes null and cannot be left out here.
void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

void write_optional_value(std::string& out, const std::optional<json::Value>& value) {
  if (value) {
    json::write_value(out, *value);
  } else {
    out += "null";
  }
}

// The tags must stay the literals that `build` compares. The last branch takes AuthOAuth by
// elimination; a fourth alternative without its own branch would make std::get throw.
void auth_write(std::string& out, const AuthState& auth) {
  json::ObjectWriter object(out);
  if (std::holds_alternative<AuthNone>(auth)) {
    json::write_string(object.key("kind"), "none");
  } else if (const auto* fixed = std::get_if<AuthStatic>(&auth)) {
    json::write_string(object.key("kind"), "static");
    json::write_string(object.key("token"), fixed->token);
  } else {
    const auto& oauth = std::get<AuthOAuth>(auth);
    json::write_string(object.key("kind"), "o_auth");
    write_optional_text(object.key("www_authenticate"), oauth.www_authenticate);
    write_optional_value(object.key("metadata"), oauth.metadata);
    write_optional_value(object.key("credentials"), oauth.credentials);
  }
  object.close();
}

}  // namespace

// Arrays keep the order and any repeated names, which an object could not express reliably: two
// "X-A" headers give [["X-A","1"],["X-A","2"]].
void header_pairs_write(std::string& out, const std::vector<HeaderPair>& headers) {
  json::ArrayWriter list(out);
  for (const HeaderPair& header : headers) {
    json::ArrayWriter pair(list.element());
    json::write_string(pair.element(), header.name);
    json::write_string(pair.element(), header.value);
    pair.close();
  }
  list.close();
}

void tool_summary_write(std::string& out, const ToolSummary& tool) {
  json::ObjectWriter object(out);
  json::write_string(object.key("name"), tool.name);
  if (tool.description) json::write_string(object.key("description"), *tool.description);
  if (tool.input_schema) json::write_value(object.key("inputSchema"), *tool.input_schema);
  if (tool.annotations) json::write_value(object.key("annotations"), *tool.annotations);
  object.close();
}

// The auth token, relay token and header values go into this text in clear, which is why
// write_records seals it before it reaches the disk. A test compares the exact text, so moving a
// line here changes a checked format.
void server_record_write(std::string& out, const ServerRecord& record) {
  json::ObjectWriter object(out);
  json::write_string(object.key("id"), record.id);
  json::write_string(object.key("name"), record.name);
  json::write_string(object.key("url"), record.url);
  auth_write(object.key("auth"), record.auth);
  json::write_string(object.key("transport"), server_transport_name(record.transport));
  header_pairs_write(object.key("headers"), record.headers);
  write_optional_text(object.key("relay_token"), record.relay_token);
  write_optional_text(object.key("connection_id"), record.connection_id);
  write_optional_text(object.key("human_id"), record.human_id);
  write_optional_text(object.key("org_id"), record.org_id);
  write_optional_text(object.key("account_label"), record.account_label);
  write_optional_text(object.key("external_account_id"), record.external_account_id);
  write_optional_text(object.key("server_name"), record.server_name);
  write_optional_text(object.key("server_version"), record.server_version);
  {
    // This array has to be closed before the next object.key, since both writers append to the
    // same string.
    json::ArrayWriter tools(object.key("tools"));
    for (const ToolSummary& tool : record.tools) tool_summary_write(tools.element(), tool);
    tools.close();
  }
  json::write_string(object.key("status"), server_status_name(record.status));
  write_optional_text(object.key("last_error"), record.last_error);
  json::write_string(object.key("added_at"), record.added_at);
  object.close();
}

std::string server_records_write(const std::vector<ServerRecord>& records) {
  std::string out;
  json::ArrayWriter array(out);
  for (const ServerRecord& record : records) server_record_write(array.element(), record);
  array.close();
  return out;
}

std::expected<std::vector<ServerRecord>, json::ReadError> server_records_read(
    std::string_view text) {
  return json::read_as<std::vector<ServerRecord>>(text);
}

}  // namespace tessary::local_mcp
