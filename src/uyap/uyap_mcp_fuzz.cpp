// libFuzzer target: the input is one relayed HTTP exchange for a built-in MCP server. The first
// byte chooses the server (bit 0: uyap, else computer), the method (bits 1 and 2: POST, POST,
// GET, DELETE), whether a session is opened first and named (bit 3) and whether computer use
// has registered its link (bit 4); the rest is the body, sent three times, so the e-sign gate
// sees repeats. The signer is a fake that never signs and the gate's clock stands still. Every
// answer must be an MCP reply of a known status with at most its two headers, its body empty or
// JSON-RPC replies that echo the request's id as written; the signer may be asked to sign at
// most as often as the gate allows, and only the login sentence.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/json/reader.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "support/fuzz_check.hpp"
#include "uyap/server.hpp"

namespace {

using namespace tessary;
using namespace tessary::uyap;
using boost::asio::awaitable;

struct Exchange {
  const local_mcp::ServerRecord& record;
  std::string_view method;
  HeaderList headers;
  std::string_view body;
};

BuiltinDispatch dispatch(const Exchange& exchange, UyapState& uyap, const EsignTransport& esign,
                         local_mcp::ComputerUseLink* link) {
  boost::asio::io_context context;
  std::variant<std::monostate, BuiltinDispatch, std::exception_ptr> out;
  boost::asio::co_spawn(
      context,
      builtin_mcp_dispatch(exchange.record, exchange.method, exchange.headers, exchange.body, uyap,
                           esign, ComputerServerContext{link, {}}, "0.1.674"),
      [&](std::exception_ptr error, BuiltinDispatch answer) {
        if (error) {
          out = error;
        } else {
          out = std::move(answer);
        }
      });
  context.run();
  if (!std::holds_alternative<BuiltinDispatch>(out))
    tessary::test::fuzz_fail("the exchange did not answer", exchange.body);
  return std::get<BuiltinDispatch>(std::move(out));
}

bool is_reply_object(const json::Value& reply) {
  if (!reply.is_object()) return false;
  const auto jsonrpc = reply.find("jsonrpc");
  return jsonrpc != reply.end() && *jsonrpc == "2.0" && reply.contains("id") &&
         reply.contains("result") != reply.contains("error") && reply.size() == 3;
}

void check_reply(const BuiltinDispatch& answer, std::string_view request) {
  const auto* reply = std::get_if<BuiltinMcpReply>(&answer);
  if (reply == nullptr)
    tessary::test::fuzz_fail("a built-in server did not answer as one", request);
  switch (reply->status) {
    case 200:
    case 202:
    case 400:
    case 404:
    case 405:
      break;
    default:
      tessary::test::fuzz_fail("an unknown status", request);
  }
  const HeaderList& headers = reply->headers;
  std::size_t at = 0;
  if (at < headers.size() && headers[at].first == "content-type") {
    if (headers[at].second != "application/json")
      tessary::test::fuzz_fail("a wrong content type", request);
    ++at;
  }
  if (at < headers.size() && headers[at].first == "mcp-session-id") ++at;
  if (at != headers.size())
    tessary::test::fuzz_fail("headers other than the two the server writes", request);
  if (reply->body.empty()) return;
  if (headers.empty() || headers[0].first != "content-type")
    tessary::test::fuzz_fail("a body without its type", request);
  const auto body = json::parse(reply->body);
  if (!body) tessary::test::fuzz_fail("a reply body that is not JSON", request);
  if (body->is_array()) {
    if (body->empty()) tessary::test::fuzz_fail("an empty batch reply", request);
    for (const json::Value& element : *body) {
      if (!is_reply_object(element))
        tessary::test::fuzz_fail("a batch reply that is not JSON-RPC", request);
    }
  } else if (!is_reply_object(*body)) {
    tessary::test::fuzz_fail("a reply that is not JSON-RPC", request);
  }

  // A single request with an id gets it back byte for byte.
  const auto message = json::parse(request);
  if (!message || !message->is_object() || reply->status != 200 || !body->is_object()) return;
  const JsonRpcId id = JsonRpcId::of(*message, request);
  const auto method = message->find("method");
  if (id.is_null() || method == message->end() || !method->is_string()) return;
  if (reply->body.find("\"id\":" + id.text()) == std::string::npos) {
    tessary::test::fuzz_fail("the reply does not echo the request's id", request);
  }
}

// The exchange of one input (GCC 12 mangles the signer's coroutine lambda inside an extern "C"
// function under one name for both of its parts, so it lives here).
void exchange(const std::uint8_t* bytes, std::size_t size) {
  static const local_mcp::ServerRecord kComputer =
      local_mcp::testing::builtin_record("builtin://computer");
  static const local_mcp::ServerRecord kUyap = local_mcp::testing::builtin_record("builtin://uyap");
  static async::ManualClock clock;
  const std::uint8_t flags = bytes[0];
  const std::string_view body(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const auto& record = (flags & 1) != 0 ? kUyap : kComputer;
  static constexpr std::string_view kMethods[] = {"POST", "post", "GET", "DELETE"};
  const std::string_view method = kMethods[(flags >> 1) & 3];

  UyapState uyap(&clock);
  local_mcp::testing::RecordingLink recording;
  local_mcp::ComputerUseLink* link = (flags & 16) != 0 ? &recording : nullptr;
  int signings = 0;
  int listings = 0;
  const EsignTransport esign =
      [&](const SignerRequest& request) -> awaitable<std::expected<SignerReply, std::string>> {
    if (request.path.ends_with("/sign")) {
      ++signings;
      const std::string content = R"("content":")" + std::string(kLoginSentence) + '"';
      if (!request.body || request.body->view().find(content) == std::string_view::npos) {
        tessary::test::fuzz_fail(
            "the signer was asked to sign something other than the login sentence", body);
      }
      co_return SignerReply{200, R"({"error":"wrong pin"})"};
    }
    ++listings;
    co_return SignerReply{200, R"([{"id":"c1","subject":"Test"}])"};
  };

  HeaderList headers{{"accept", "application/json, text/event-stream"}};
  if ((flags & 8) != 0) {
    constexpr std::string_view kInitialize =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
    const auto opened = dispatch({record, "POST", headers, kInitialize}, uyap, esign, link);
    const auto* reply = std::get_if<BuiltinMcpReply>(&opened);
    if (reply == nullptr || reply->headers.size() != 2)
      tessary::test::fuzz_fail("initialize opened no session", kInitialize);
    headers.push_back(reply->headers[1]);
  }
  for (int round = 0; round < 3; ++round) {
    check_reply(dispatch({record, method, headers, body}, uyap, esign, link), body);
  }
  if (signings > 2)
    tessary::test::fuzz_fail("the signer was asked to sign past the gate's limit", body);
  if (listings > 3)
    tessary::test::fuzz_fail("the signer was asked to list more often than asked", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 0) exchange(bytes, size);
  return 0;
}
