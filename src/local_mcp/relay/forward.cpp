/*
 * Answers a relayed HTTP request with one of the program's built-in servers and queues the result
 * as relay frames. relay_forward_request waits for a permit, finds the record for the connection,
 * decodes the body, dispatches the call and turns the outcome into either one error frame or the
 * frames of relay_answer_frames. Two guards in its coroutine frame do the clean-up: BodyWipe
 * clears the body and WaitingSeat gives back the place in the waiting count, also when the task is
 * aborted at a wait.
 */
#include "local_mcp/relay/forward.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/base64.hpp"
#include "base/zeroize.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay_records.hpp"
#include "uyap/server.hpp"

namespace tessary::local_mcp::relay {
namespace {

constexpr std::string_view kUpstreamError = "upstream_error";
constexpr std::string_view kNoServer = "no local server for this connection";
constexpr std::string_view kNoUyapState = "the UYAP bridge is not set up";

// Wipes the relayed body, as received and decoded, when the task ends.
struct BodyWipe {
  // Both members are references, so the guard must be destroyed before the strings it wipes.
  std::optional<std::string>& received;
  std::string& decoded;
  ~BodyWipe() {
    zeroize_bytes(received ? &*received : nullptr);
    zeroize_bytes(decoded);
  }
};

// Holds the task's place among the session's waiting forwards until it has its permit.
class WaitingSeat {
 public:
  explicit WaitingSeat(std::atomic<std::size_t>* count) : count_(count) {}
  WaitingSeat(const WaitingSeat&) = delete;
  WaitingSeat& operator=(const WaitingSeat&) = delete;
  ~WaitingSeat() { leave(); }
  void leave() {
    // Clearing the pointer makes a second call do nothing. Without that, the destructor would
    // subtract again after an early leave() and the unsigned count could wrap below zero.
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

std::string error_frame(const std::string& request_id, std::string message) {
  return relay_c2s_write(
      HttpErrorFrame{request_id, std::string(kUpstreamError), std::move(message)});
}

// Who a call on the computer server serves: the signed-in person and the connection as the
// record holds it now.
boost::asio::awaitable<ComputerCallIdentity> computer_identity(LocalMcpState& state,
                                                               std::string record_id) {
  // Each part is filled only when it is known: no gateway or no sign-in leaves the person unset,
  // and a record lacking the connection id, token or human id leaves the connection unset.
  ComputerCallIdentity identity;
  if (state.environment().gateway) {
    if (auto signed_in = co_await gateway_current_identity(*state.environment().gateway)) {
      identity.person = signed_in->sub;
    }
  }
  // The record is read again by its id because the caller's copy dates from before the gateway
  // wait.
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
  // An empty body skips the loop and gives just head and end; 262,145 bytes give chunks of 262,144
  // and 1. A full chunk is not a multiple of three bytes, so each frame's base64 has to be decoded
  // by itself, not joined first.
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
                                                   HttpRequestFrame request,
                                                   std::shared_ptr<ForwardSeat> seat) {
  // Both forms of the body may hold the e-signature PIN: wiped on every way out, an abort at
  // any wait included.
  std::string body;
  // Declared after body, so it runs before body is destroyed; request is a coroutine parameter and
  // outlives both.
  BodyWipe wipe{request.body, body};
  WaitingSeat waiting{seat ? seat->waiting.get() : nullptr};
  // All frames of an answer go in with one push, so another task's frames can't come between them.
  // With a seat, push_once drops the answer if a cancel has already settled it.
  auto answer = [&](std::vector<std::string> frames) {
    if (seat) {
      outbound->push_once(seat->settled, std::move(frames));
    } else {
      outbound->push(std::move(frames));
    }
  };

  // The permit lives until the coroutine ends. The record is looked up only afterwards, so a
  // change of connections during the wait is seen.
  async::AsyncSemaphore::Permit permit = co_await limit->acquire();
  waiting.leave();
  LocalMcpState& state = *services->state;
  const std::string& id = request.request_id;

  std::optional<ServerRecord> record =
      co_await relay_record_by_connection(state, request.connection_id);
  if (!record) {
    answer({error_frame(id, std::string(kNoServer))});
    co_return;
  }
  if (request.body) {
    // A request without a body skips this and is dispatched with an empty one, just like an empty
    // string.
    auto decoded = text::base64_decode(*request.body);
    if (!decoded) {
      answer({error_frame(id, "bad request body encoding: " + decoded.error().to_string())});
      co_return;
    }
    // From pointer and size: assigning from the bytes' iterators goes through a temporary string,
    // which would be freed unwiped.
    body.assign(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // The decoder's own buffer is not covered by BodyWipe, so it is wiped before this scope frees
    // it.
    zeroize_bytes(*decoded);
    zeroize_bytes(*request.body);
  }
  // Checked for each server kind, since the dispatch below takes the UYAP state by reference.
  if (!services->uyap) {
    answer({error_frame(id, std::string(kNoUyapState))});
    co_return;
  }

  // The context holds only a raw pointer, so this shared_ptr keeps the link alive across the waits
  // below.
  std::shared_ptr<ComputerUseLink> link = state.computer_link();
  uyap::ComputerServerContext computer{link.get(), {}};
  if (builtin_server_kind(record->url) == BuiltinKind::kComputer) {
    computer.identity = co_await computer_identity(state, record->id);
  }
  uyap::HeaderList headers;
  // Names and values are moved out, so request.headers must not be used after this loop.
  for (HeaderPair& header : request.headers) {
    headers.emplace_back(std::move(header.name), std::move(header.value));
  }
  uyap::BuiltinDispatch dispatched =
      co_await uyap::builtin_mcp_dispatch(*record, request.method, headers, body, *services->uyap,
                                          services->esign, computer, state.environment().version);

  // A record that is not built in gets the same text as an unknown connection.
  if (std::holds_alternative<uyap::NotBuiltIn>(dispatched)) {
    answer({error_frame(id, std::string(kNoServer))});
  } else if (auto* failure = std::get_if<uyap::BuiltinFailure>(&dispatched)) {
    answer({error_frame(id, failure->text)});
  } else {
    answer(relay_answer_frames(id, std::get<uyap::BuiltinMcpReply>(dispatched)));
  }
}

}  // namespace tessary::local_mcp::relay
