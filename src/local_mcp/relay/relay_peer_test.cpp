// Relay sessions over the program's WebSocket client against an independent relay peer.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "local_mcp/relay/connection.hpp"
#include "local_mcp/relay/relay_test_support.hpp"
#include "local_mcp/relay/session.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary::local_mcp::relay {
namespace {

using End = RelaySessionEnd;

class RelayPeerTest : public testing::RelayFixture {
 protected:
  RelayPeerTest() {
    *services_ = relay_services_default(*state_, std::make_shared<uyap::UyapState>());
  }

  // Starts the peer in `mode`, runs one session against it and returns how it ended.
  End session_with(json::Value config) {
    const std::filesystem::path port_file = dir_ / "port";
    log_file_ = dir_ / "peer.log";
    config["portFile"] = port_file.string();
    config["log"] = log_file_.string();
    {
      std::ofstream out(dir_ / "config.json");
      out << config.dump();
    }
    test::RunningProcess peer("/usr/bin/node",
                              {"node", std::string(TESSARY_NODE_PEERS) + "/relay_peer.mjs",
                               (dir_ / "config.json").string()});
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(port_file); }));
    const std::string port = test::read_file(port_file).value_or("");
    End end = runtime_.block_on([](std::shared_ptr<const RelayServices> services,
                                   RelayTaskContext& context,
                                   std::string url) -> boost::asio::awaitable<End> {
      net::websocket::ConnectOptions options;
      options.timeout = kConnectLimit;
      options.message_limit = kMessageLimit;
      auto socket = co_await services->connect(url, options);
      if (!socket) co_return End{End::Kind::kEnded, "connect: " + socket.error().message};
      co_return co_await relay_session(services, **socket, context, "dev-1");
    }(services_, context_,
                                                    "ws://127.0.0.1:" + port +
                                                        "/relay/connect?org=org-1&device=dev-1&"
                                                        "ticket=tk#frag"));
    peer.wait();
    return end;
  }
  std::vector<json::Value> peer_log() {
    std::vector<json::Value> entries;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      if (auto entry = json::parse(line)) entries.push_back(std::move(*entry));
    }
    return entries;
  }

  std::filesystem::path log_file_;
};

TEST_F(RelayPeerTest, TheUpgradeCarriesOnlyTheAddressAndTheHelloComesFirst) {
  EXPECT_EQ(session_with(json::Value{{"mode", "close"}, {"code", 1000}, {"reason", "bye"}}),
            (End{End::Kind::kEnded, "close 1000: bye"}));
  const auto log = peer_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["url"], "/relay/connect?org=org-1&device=dev-1&ticket=tk");
  for (const char* header : {"authorization", "sec-websocket-protocol", "cookie"}) {
    EXPECT_FALSE(log[0]["headers"].contains(header)) << header;
  }
  EXPECT_EQ(log[1]["message"], R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[],)"
                               R"("app":{"version":"0.1.674"}})");
}

TEST_F(RelayPeerTest, CloseCode4002Reconnects) {
  EXPECT_EQ(session_with(json::Value{{"mode", "close"}, {"code", 4002}, {"reason", "rebalance"}}),
            (End{End::Kind::kReconnecting, "close 4002: rebalance"}));
}

TEST_F(RelayPeerTest, AMessageOverTheLimitIsASocketError) {
  End end = session_with(json::Value{{"mode", "big"}, {"size", 1'048'577}});
  EXPECT_EQ(end.kind, End::Kind::kEnded);
  EXPECT_EQ(end.text.rfind("socket error: ", 0), 0u) << end.text;
}

TEST_F(RelayPeerTest, PingsOfThePeerAreAnswered) {
  EXPECT_EQ(session_with(json::Value{{"mode", "ping"}, {"payload", "p1"}}),
            (End{End::Kind::kEnded, "close 1000: done"}));
  bool ponged = false;
  for (const json::Value& entry : peer_log())
    ponged |= entry.contains("pong") && entry["pong"] == "p1";
  EXPECT_TRUE(ponged);
}

}  // namespace
}  // namespace tessary::local_mcp::relay
