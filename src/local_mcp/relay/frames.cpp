/*
 * Turns relay messages between JSON text and typed frames, and gathers the connections to announce
 * to the relay. Reading a frame that has members goes over the text twice: a first pass with
 * S2CTag finds the "type", which picks the frame whose RecordTraits drive the second pass. Writing
 * goes from the variant's index to the "type" name, then through C2SWriter for the members. The
 * traits specialise templates of tessary::json, so the file leaves the relay namespace for them
 * once S2CType and S2CTag are declared.
 */
#include "local_mcp/relay/frames.hpp"

#include <array>
#include <tuple>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/what.hpp"
#include "base/json/writer.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/header_pair_read.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/store.hpp"

namespace tessary::local_mcp::relay {
namespace {

enum class S2CType { kHttpRequest, kCancel, kPing, kPong, kHelloAck, kConnectionRevoked };

struct S2CTag {
  S2CType type = S2CType::kPing;
};

}  // namespace
}  // namespace tessary::local_mcp::relay

namespace tessary::json {

template <>
struct EnumTraits<local_mcp::relay::S2CType> {
  static constexpr std::string_view kName = "S2CType";
  // The array holds names alone, so position is what ties a name to its enumerator: "hello_ack"
  // stands fifth here as kHelloAck does in S2CType. A new type has to go in at the same place in
  // both.
  static constexpr std::array kVariants = {
      std::string_view("http_request"), std::string_view("cancel"),
      std::string_view("ping"),         std::string_view("pong"),
      std::string_view("hello_ack"),    std::string_view("connection_revoked")};
};

template <>
struct RecordTraits<local_mcp::relay::S2CTag> {
  static constexpr std::string_view kName = "S2C";
  static constexpr auto kFields = std::make_tuple(field("type", &local_mcp::relay::S2CTag::type));
};

template <>
struct RecordTraits<local_mcp::relay::HttpRequestFrame> {
  using T = local_mcp::relay::HttpRequestFrame;
  static constexpr std::string_view kName = "S2C";
  // Only "headers" has a default, so a request without it gets an empty list. "body" is an
  // optional string, and a missing or null body reads as none; the other three must be present.
  static constexpr auto kFields =
      std::make_tuple(field("requestId", &T::request_id), field("connectionId", &T::connection_id),
                      field("method", &T::method), field_or_default("headers", &T::headers),
                      field("body", &T::body));
};

template <>
struct RecordTraits<local_mcp::relay::CancelFrame> {
  static constexpr std::string_view kName = "S2C";
  static constexpr auto kFields =
      std::make_tuple(field("requestId", &local_mcp::relay::CancelFrame::request_id));
};

template <>
struct RecordTraits<local_mcp::relay::HelloAckFrame> {
  static constexpr std::string_view kName = "S2C";
  // A hello_ack without "hosted" is accepted and gives an empty list.
  static constexpr auto kFields =
      std::make_tuple(field_or_default("hosted", &local_mcp::relay::HelloAckFrame::hosted));
};

template <>
struct RecordTraits<local_mcp::relay::ConnectionRevokedFrame> {
  static constexpr std::string_view kName = "S2C";
  static constexpr auto kFields = std::make_tuple(
      field("connectionId", &local_mcp::relay::ConnectionRevokedFrame::connection_id));
};

}  // namespace tessary::json

namespace tessary::local_mcp::relay {
namespace {

// Second pass over the same text, now with the frame's own fields. "type" is no field of these
// records, so it is skipped here like an unknown member. A repeated "requestId" is noticed in this
// pass, since S2CTag does not know that member.
template <class Frame>
std::expected<S2C, json::ReadError> read_members(std::string_view text) {
  auto frame = json::read_record<Frame>(text);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return S2C(std::move(*frame));
}

// Appends the list straight to the output string; each entry is closed before the next element
// starts, and an empty list still writes [].
void connections_write(std::string& out, const std::vector<RelayConnection>& connections) {
  json::ArrayWriter list(out);
  for (const auto& [connection_id, token] : connections) {
    json::ObjectWriter entry(list.element());
    json::write_string(entry.key("connectionId"), connection_id);
    json::write_string(entry.key("token"), token);
    entry.close();
  }
  list.close();
}

// Adds a frame's own members to an object that relay_c2s_write has already opened with "type" and
// "v". It borrows that writer and leaves closing it to the caller. The order of the calls is the
// order of the members in the text.
struct C2SWriter {
  json::ObjectWriter& object;

  void operator()(const HelloFrame& frame) const {
    json::write_string(object.key("deviceId"), frame.device_id);
    connections_write(object.key("connections"), frame.connections);
    json::ObjectWriter app(object.key("app"));
    json::write_string(app.key("version"), frame.version);
    // The nested object writes to the same string as the outer one, so it must be closed before
    // the outer object is.
    app.close();
  }
  void operator()(const ConnectionsUpdateFrame& frame) const {
    connections_write(object.key("connections"), frame.connections);
  }
  void operator()(const HttpResponseFrame& frame) const {
    json::write_string(object.key("requestId"), frame.request_id);
    json::write_u64(object.key("status"), frame.status);
    header_pairs_write(object.key("headers"), frame.headers);
  }
  void operator()(const HttpBodyFrame& frame) const {
    json::write_string(object.key("requestId"), frame.request_id);
    json::write_string(object.key("data"), frame.data);
  }
  void operator()(const HttpEndFrame& frame) const {
    json::write_string(object.key("requestId"), frame.request_id);
  }
  void operator()(const HttpErrorFrame& frame) const {
    json::write_string(object.key("requestId"), frame.request_id);
    json::write_string(object.key("code"), frame.code);
    json::write_string(object.key("message"), frame.message);
  }
  void operator()(const PongReplyFrame&) const {}
};

// Indexed by C2S::index(), so the order must be that of the variant's alternatives: HttpBodyFrame
// is alternative 3 and gets "http_body".
constexpr std::array<std::string_view, 7> kC2SNames = {
    "hello", "connections_update", "http_response", "http_body", "http_end", "http_error", "pong"};

}  // namespace

std::expected<S2C, json::ReadError> relay_s2c_read(std::string_view text) {
  // The record reader also takes arrays of fields; frames are objects only.
  json::Reader reader(text);
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Without this check ["ping"] would pass as a record whose first field is the type.
  if (*kind != json::ValueKind::kObject) {
    // The whole text is parsed so that malformed JSON reports its own error, and only well-formed
    // values get the invalid type error.
    auto value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(json::ReadError{
        json::invalid_type(json::describe(*value), "internally tagged enum S2C"), std::nullopt});
  }
  auto tag = json::read_record<S2CTag>(text);
  if (!tag) return std::unexpected(std::move(tag.error()));
  switch (tag->type) {
    case S2CType::kHttpRequest:
      return read_members<HttpRequestFrame>(text);
    case S2CType::kCancel:
      return read_members<CancelFrame>(text);
    case S2CType::kPing:
      // Ping and pong have no members, so the tag pass has already read what there is, including
      // the check for trailing text.
      return S2C(PingFrame{});
    case S2CType::kPong:
      return S2C(PongFrame{});
    case S2CType::kHelloAck:
      return read_members<HelloAckFrame>(text);
    case S2CType::kConnectionRevoked:
      return read_members<ConnectionRevokedFrame>(text);
  }
  return S2C(PingFrame{});
}

std::string relay_c2s_write(const C2S& frame) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("type"), kC2SNames[frame.index()]);
  json::write_u64(object.key("v"), 1);
  std::visit(C2SWriter{object}, frame);
  object.close();
  return out;
}

// The coroutine keeps its own copy of org_id but only a reference to state, which must therefore
// outlive it.
boost::asio::awaitable<std::vector<RelayConnection>> relay_connections_collect(LocalMcpState& state,
                                                                               std::string org_id) {
  std::optional<gateway::TokenIdentity> identity;
  // Without a gateway the identity stays empty, and the result is then an empty list.
  if (state.environment().gateway) {
    identity = co_await gateway_current_identity(*state.environment().gateway);
  }
  // The identity is awaited first, so the server records are not held for reading during that
  // wait.
  auto servers = co_await state.servers.read();
  if (!identity || identity->org_id != org_id) co_return std::vector<RelayConnection>{};
  co_return relay_connection_tokens(*servers, org_id, identity->sub);
}

}  // namespace tessary::local_mcp::relay
