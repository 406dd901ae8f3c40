/*
 * Runs a table of inputs through the gate filter and the address builder together and compares the
 * whole address.
 */
#include "computer_browser_ws/browser_address.hpp"

#include <gtest/gtest.h>

namespace tessary::computer_browser_ws {
namespace {

TEST(BrowserSocketAddress, FollowsTheBaseTheAgentAndTheQueryRules) {
  struct Case {
    const char* base;
    const char* agent;
    // The gate as a caller would receive it, before filtering.
    std::optional<std::string> gate;
    bool screen;
    std::string expected;
  };
  // The first rows cover trailing slashes, schemes and id encoding; the rest cover the query.
  // "abc_1" wins over screen, while "a.b" and the empty gate are dropped, so the screen flag
  // decides. The last two rows pin the length limit: 129 bytes are dropped and 128 are kept.
  const Case cases[] = {
      {"https://api.tessary.app/", "ag_1", std::nullopt, false,
       "wss://api.tessary.app/v2/agents/ag_1/computer/browser/ws"},
      {"https://api.tessary.app///", "ag_1", std::nullopt, false,
       "wss://api.tessary.app/v2/agents/ag_1/computer/browser/ws"},
      {"http://127.0.0.1:8080", "ag_1", std::nullopt, false,
       "ws://127.0.0.1:8080/v2/agents/ag_1/computer/browser/ws"},
      {"wss://other", "ag_1", std::nullopt, false,
       "wss://other/v2/agents/ag_1/computer/browser/ws"},
      {"https://a", "ag 1/x", std::nullopt, false,
       "wss://a/v2/agents/ag%201%2Fx/computer/browser/ws"},
      {"https://a", "b", "abc_1", true, "wss://a/v2/agents/b/computer/browser/ws?gate=abc_1"},
      {"https://a", "b", "a.b", true, "wss://a/v2/agents/b/computer/browser/ws?screen=1"},
      {"https://a", "b", "a.b", false, "wss://a/v2/agents/b/computer/browser/ws"},
      {"https://a", "b", "", true, "wss://a/v2/agents/b/computer/browser/ws?screen=1"},
      {"https://a", "b", std::string(129, 'g'), false, "wss://a/v2/agents/b/computer/browser/ws"},
      {"https://a", "b", std::string(128, 'g'), false,
       "wss://a/v2/agents/b/computer/browser/ws?gate=" + std::string(128, 'g')},
  };
  for (const Case& c : cases) {
    // Filtering comes first, as the builder would append any gate it is given.
    EXPECT_EQ(browser_socket_address(c.base, c.agent, browser_gate_keep(c.gate), c.screen),
              c.expected)
        << c.base << " " << c.agent << " " << c.gate.value_or("-");
  }
}

}  // namespace
}  // namespace tessary::computer_browser_ws
