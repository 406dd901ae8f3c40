#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

namespace tessary::local_mcp {

enum class ServerTransport { kStreamableHttp, kSse, kBuiltIn };
enum class ServerStatus { kNeedsAuth, kReady, kOnline, kOffline, kError };

std::string_view server_transport_name(ServerTransport transport);
std::string_view server_status_name(ServerStatus status);

struct AuthNone {
  friend bool operator==(const AuthNone&, const AuthNone&) = default;
};
struct AuthStatic {
  std::string token;
  friend bool operator==(const AuthStatic&, const AuthStatic&) = default;
};
struct AuthOAuth {
  std::optional<std::string> www_authenticate;
  std::optional<json::Value> metadata;
  std::optional<json::Value> credentials;
  friend bool operator==(const AuthOAuth&, const AuthOAuth&) = default;
};
// How requests to a server are authorised; tagged by "kind" in JSON.
using AuthState = std::variant<AuthNone, AuthStatic, AuthOAuth>;

struct ToolSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> input_schema;  // "inputSchema"
  std::optional<json::Value> annotations;
  friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
};

struct HeaderPair {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

inline constexpr std::string_view kBuiltinComputerUrl = "builtin://computer";
inline constexpr std::string_view kBuiltinUyapUrl = "builtin://uyap";

// One local MCP server, the built-in ones included. Field order is the JSON order.
struct ServerRecord {
  std::string id;
  std::string name;
  std::string url;
  AuthState auth = AuthNone{};
  ServerTransport transport = ServerTransport::kStreamableHttp;
  std::vector<HeaderPair> headers;
  std::optional<std::string> relay_token;
  std::optional<std::string> connection_id;
  std::optional<std::string> human_id;
  std::optional<std::string> org_id;
  std::optional<std::string> account_label;
  std::optional<std::string> external_account_id;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::vector<ToolSummary> tools;
  ServerStatus status = ServerStatus::kReady;
  std::optional<std::string> last_error;
  std::string added_at;

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

// Appends the record's compact JSON: every key in field order, null for an absent optional,
// "kind" first in "auth", a tool's optional members only when present.
void server_record_write(std::string& out, const ServerRecord& record);
// A compact JSON array of the records, in order.
std::string server_records_write(const std::vector<ServerRecord>& records);

// The records of a JSON array text (only white space after it). Null reads as absent; transport,
// headers and tools default; unknown keys are skipped. A repeated key, a header pair that is not
// exactly two strings, or an unknown status, transport or auth kind fails the whole list.
std::expected<std::vector<ServerRecord>, json::ReadError> server_records_read(
    std::string_view text);

// Writes the pairs as an array of two-string arrays.
void header_pairs_write(std::string& out, const std::vector<HeaderPair>& headers);
// Writes one tool summary: "name", then "description", "inputSchema", "annotations" when present.
void tool_summary_write(std::string& out, const ToolSummary& tool);

}  // namespace tessary::local_mcp
