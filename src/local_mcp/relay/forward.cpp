#include "local_mcp/relay/forward.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/base64.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay_records.hpp"
#include "uyap/server.hpp"

namespace tessary::local_mcp::relay {
namespace {

constexpr std::string_view kUpstreamError = "upstream_error";
constexpr std::string_view kNoServer = "no local server for this connection";

std::string error_frame(const std::string& request_id, std::string message) {
  return relay_c2s_write(
      HttpErrorFrame{request_id, std::string(kUpstreamError), std::move(message)});
}

// Who a call on the computer server serves: the signed-in person and the connection as the
// record holds it now.
boost::asio::awaitable<ComputerCallIdentity> computer_identity(LocalMcpState& state,
                                                               std::string record_id) {
  ComputerCallIdentity identity;
  if (state.environment().gateway) {
    if (auto signed_in = co_await gateway_current_identity(*state.environment().gateway)) {
      identity.person = signed_in->sub;
    }
  }
  std::optional<ServerRecord> fresh = co_await local_mcp_find_server(state, std::move(record_id));
  if (fresh && fresh->connection_id && fresh->relay_token && fresh->human_id) {
    identity.connection =
        ComputerConnection{*fresh->connection_id, *fresh->relay_token, *fresh->human_id};
  }
  co_return identity;
}

}  // namespace

std::vector<std::string> relay_answer_frames(const std::string& request_id,
                                             const uyap::BuiltinMcpReply& reply) {
  std::vector<std::string> frames;
  HttpResponseFrame head{request_id, reply.status, {}};
  for (const auto& [name, value] : reply.headers) head.headers.push_back({name, value});
  frames.push_back(relay_c2s_write(head));
  const std::string_view body = reply.body;
  for (std::size_t at = 0; at < body.size(); at += kBodyChunkBytes) {
    const std::string_view chunk = body.substr(at, kBodyChunkBytes);
    frames.push_back(relay_c2s_write(HttpBodyFrame{request_id, text::base64_encode(chunk)}));
  }
  frames.push_back(relay_c2s_write(HttpEndFrame{request_id}));
  return frames;
}

boost::asio::awaitable<void> relay_forward_request(std::shared_ptr<const RelayServices> services,
                                                   std::shared_ptr<RelayOutbound> outbound,
                                                   std::shared_ptr<async::AsyncSemaphore> limit,
                                                   HttpRequestFrame request) {
  async::AsyncSemaphore::Permit permit = co_await limit->acquire();
  LocalMcpState& state = *services->state;
  const std::string& id = request.request_id;

  std::optional<ServerRecord> record =
      co_await relay_record_by_connection(state, request.connection_id);
  if (!record) {
    outbound->push({error_frame(id, std::string(kNoServer))});
    co_return;
  }
  std::string body;
  if (request.body) {
    auto decoded = text::base64_decode(*request.body);
    if (!decoded) {
      outbound->push(
          {error_frame(id, "bad request body encoding: " + decoded.error().to_string())});
      co_return;
    }
    body.assign(decoded->begin(), decoded->end());
  }

  std::shared_ptr<ComputerUseLink> link = state.computer_link();
  uyap::ComputerServerContext computer{link.get(), {}};
  if (builtin_server_kind(record->url) == BuiltinKind::kComputer) {
    computer.identity = co_await computer_identity(state, record->id);
  }
  uyap::HeaderList headers;
  for (HeaderPair& header : request.headers) {
    headers.emplace_back(std::move(header.name), std::move(header.value));
  }
  uyap::UyapState fallback_uyap;
  uyap::UyapState& uyap = services->uyap ? *services->uyap : fallback_uyap;
  uyap::BuiltinDispatch answer =
      co_await uyap::builtin_mcp_dispatch(*record, request.method, headers, body, uyap,
                                          services->esign, computer, state.environment().version);

  if (std::holds_alternative<uyap::NotBuiltIn>(answer)) {
    outbound->push({error_frame(id, std::string(kNoServer))});
  } else if (auto* failure = std::get_if<uyap::BuiltinFailure>(&answer)) {
    outbound->push({error_frame(id, failure->text)});
  } else {
    outbound->push(relay_answer_frames(id, std::get<uyap::BuiltinMcpReply>(answer)));
  }
}

}  // namespace tessary::local_mcp::relay
