#pragma once

// Test-only: a script runner that answers from a queue and records the requests it was given.

#include <deque>
#include <expected>
#include <vector>

#include "base/json/value.hpp"
#include "computer/tools/tool_call_context.hpp"

namespace tessary::computer::testing {

class ScriptedRunner final : public ScriptRunner {
 public:
  std::deque<std::expected<json::Value, RunFailureKind>> answers;
  std::vector<json::Value> requests;

  boost::asio::awaitable<std::expected<json::Value, RunFailureKind>> run(
      const json::Value& request) override {
    requests.push_back(request);
    if (answers.empty()) co_return json::Value{{"ok", true}};
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

}  // namespace tessary::computer::testing
