// The built-in servers against the official MCP client over a loopback adapter that hands each
// HTTP request to the dispatcher, as the relay does.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/subprocess.hpp"
#include "uyap/server.hpp"

namespace tessary::uyap {
namespace {

using boost::asio::awaitable;

// Each test starts node as a separate process whose HTTP requests come to service_. answer() turns
// each into a builtin_mcp_dispatch call and the dispatcher's reply back into HTTP, noting methods
// and statuses on the way. The session lives in uyap_state_, which all requests of a test share.
class McpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = test::FakeService::start();
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    service_->add_route(test::RouteMatch::starts_with("", "/"),
                        [this](const test::RequestRecord& request) { return answer(request); });
  }
  ~McpPeerTest() override {
    // The service goes first, because answer() runs its work on runtime_. It is null when SetUp
    // failed.
    if (service_) service_->stop();
    runtime_.stop();
  }

  test::Reply answer(const test::RequestRecord& request) {
    HeaderList headers;
    for (const auto& header : request.headers) headers.emplace_back(header.name, header.value);
    {
      // Released before block_on, so the dispatch does not run under the lock.
      std::lock_guard lock(mutex_);
      methods_.push_back(request.method);
    }
    // Only the exact path /computer picks the computer server; every other target goes to uyap.
    const local_mcp::ServerRecord& record = request.target == "/computer" ? computer_ : uyap_;
    // The handler waits here until the coroutine ends, so the references to the record and to
    // uyap_state_ stay valid; the other values are owned by its frame.
    BuiltinDispatch result = runtime_.block_on(
        [](const local_mcp::ServerRecord& record, std::string method, HeaderList headers,
           std::string body, UyapState& uyap, EsignTransport esign,
           ComputerServerContext computer) -> awaitable<BuiltinDispatch> {
          co_return co_await builtin_mcp_dispatch(record, method, headers, body, uyap, esign,
                                                  computer, "0.1.674");
        }(record, request.method, std::move(headers), request.body, uyap_state_, EsignTransport{},
                                           ComputerServerContext{&link_, {}}));
    const auto* reply = std::get_if<BuiltinMcpReply>(&result);
    // A result of another kind becomes a 502, whose status is not recorded in statuses_.
    if (!reply) return test::Reply::text(502, "not a built-in server");
    test::Reply out = test::Reply::text(reply->status, reply->body);
    // Drops the headers text() may have set, so the client sees those of the dispatcher.
    out.headers.clear();
    for (const auto& [name, value] : reply->headers) out.headers.push_back({name, value});
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(reply->status);
    }
    return out;
  }

  json::Value run_client(std::string_view path) {
    const std::string script = std::string(TESSARY_NODE_PEERS) + "/mcp_client.mjs";
    auto result = test::run_process("/usr/bin/node", {"node", script, service_->url(path)});
    // The script's error output is attached, so a failure inside node can be read from the test's
    // message.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto value = json::parse(result.out);
    EXPECT_TRUE(value.has_value()) << result.out << result.err;
    return value ? *value : json::Value();
  }

  local_mcp::ServerRecord builtin(std::string url) {
    local_mcp::ServerRecord record;
    record.url = std::move(url);
    record.transport = local_mcp::ServerTransport::kBuiltIn;
    return record;
  }

  std::mutex mutex_;
  std::vector<std::string> methods_;
  std::vector<std::uint16_t> statuses_;
  local_mcp::ServerRecord computer_ = builtin("builtin://computer");
  local_mcp::ServerRecord uyap_ = builtin("builtin://uyap");
  UyapState uyap_state_;
  local_mcp::testing::RecordingLink link_;
  async::Runtime runtime_{2, 1};
  std::unique_ptr<test::FakeService> service_;
};

TEST_F(McpPeerTest, TheOfficialClientInitializesListsPingsAndEndsTheSession) {
  const json::Value seen = run_client("/uyap");
  // The version is the text that answer() passes to the dispatcher.
  EXPECT_EQ(seen["server"], (json::Value{{"name", "uyap"}, {"version", "0.1.674"}}));
  EXPECT_EQ(seen["capabilities"], (json::Value{{"tools", json::Value::object()}}));
  EXPECT_EQ(seen["session"].get<std::string>().size(), 32u);
  EXPECT_EQ(seen["tools"], json::Value::array());
  EXPECT_EQ(seen["ping"], json::Value::object());
  // The session is gone on both sides: the client reports none, and the server's state holds none.
  EXPECT_TRUE(seen["sessionAfter"].is_null());
  EXPECT_FALSE(uyap_state_.mcp_session.get().has_value());
  std::lock_guard lock(mutex_);
  // The initialized notification was answered 202, the DELETE 200.
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), 202), statuses_.end());
  EXPECT_NE(std::find(methods_.begin(), methods_.end(), "DELETE"), methods_.end());
}

TEST_F(McpPeerTest, TheComputerServerListsTheLinksTools) {
  const json::Value seen = run_client("/computer");
  EXPECT_EQ(seen["server"]["name"], "computer");
  // The tool name comes through link_, which answer() hands over in ComputerServerContext.
  EXPECT_EQ(seen["tools"], json::Value::array({"list_apps"}));
}

}  // namespace
}  // namespace tessary::uyap
