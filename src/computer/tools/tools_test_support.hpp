/*
 * Ties signing and checking together through shared constants: the fixture puts the same person,
 * agent, connection and token into the policy book and the server context that sign_calls uses by
 * default. A test takes a call stamped by ToolsFixture::call, changes what it wants to break, and
 * turns it into request params with params_of, which signs it last.
 */
#pragma once

// Test-only: a computer-use state over a temporary data folder with a manual clock, one person
// and one agent allowed any app, the server context of a connected device, and calls signed by
// a script that reproduces the service's signature on its own.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/manual_clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "computer/claims.hpp"
#include "computer/computer_state.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "config/deployment.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tessary::computer::testing {

inline constexpr std::string_view kPerson = "person-1";
inline constexpr std::string_view kAgent = "agent-1";
inline constexpr std::string_view kToken = "dr1.org-1.device-1.c2VjcmV0LXRva2Vu";
inline constexpr std::string_view kConnection = "dc-1";

// One call as the service signs it.
struct SignedCall {
  std::string name = "snapshot";
  json::Value arguments = json::Value::object();
  // Seconds since the epoch; ToolsFixture::call fills it from the manual clock.
  std::uint64_t t = 0;
  std::string att = "attended";
  std::string call = "call-1";
  std::string agent = std::string(kAgent);
  // The signing key. Setting it to something other than kToken gives a signature made with a key
  // the server context does not hold.
  std::string key = std::string(kToken);
  std::string owner = std::string(kPerson);
};

// The signatures of `calls`, made by the signing script.
inline std::vector<std::string> sign_calls(const std::vector<SignedCall>& calls) {
  // All calls go to the script in one array, so a batch costs one process, and signatures are
  // matched to calls by position.
  json::Value input = json::Value::array();
  for (const SignedCall& call : calls) {
    input.push_back(json::Value{{"key", call.key},
                                {"t", call.t},
                                {"connection", std::string(kConnection)},
                                {"owner", call.owner},
                                {"agent", call.agent},
                                {"att", call.att},
                                {"call", call.call},
                                {"name", call.name},
                                {"arguments", call.arguments}});
  }
  const auto result = test::run_process("/usr/bin/python3", {"python3", ATTENDANCE_SIGN_SCRIPT},
                                        json::to_json(input));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> out;
  std::size_t start = 0;
  // One signature per line. "a\nb\n" gives "a" and "b" with no empty third entry, because the loop
  // ends once start reaches the size; a last line without a newline is taken whole.
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    out.push_back(result.out.substr(start, end - start));
    start = end == std::string::npos ? result.out.size() : end + 1;
  }
  EXPECT_EQ(out.size(), calls.size());
  return out;
}

// The "_meta" of a signed call.
inline json::Value meta_of(const SignedCall& call, std::string sig) {
  // The "name" in this record is separate from the tool name that sign_calls signs, and it is not
  // part of the signed input.
  json::Value record = {{"att", call.att},     {"t", call.t},           {"call", call.call},
                        {"agent", call.agent}, {"sig", std::move(sig)}, {"name", "Ada"}};
  return json::Value{{std::string(config::kAttendanceMetaKey), std::move(record)}};
}

// The "params" of a "tools/call" for `call`, signed.
inline json::Value params_of(const SignedCall& call) {
  return json::Value{{"name", call.name},
                     {"arguments", call.arguments},
                     {"_meta", meta_of(call, sign_calls({call}).at(0))}};
}

class ToolsFixture : public ::testing::Test {
 protected:
  ToolsFixture() {
    // The clock must be set before claims_startup_load below, which is given now().
    clock_.set_system(std::chrono::system_clock::now());
    {
      // The inner scope releases the book's lock before the whole state is handed to
      // claims_startup_load.
      const auto book = state_.book.lock();
      PersonPolicy& person = book->people[std::string(kPerson)];
      person.enabled = true;
      AgentPolicy& agent = person.agents[std::string(kAgent)];
      agent.enabled = true;
      agent.any_app = true;
    }
    claims_startup_load(state_, dir_.path(), now());
    server_.person_id = std::string(kPerson);
    server_.connection_ids =
        ConnectionIds{std::string(kConnection), std::string(kToken), std::string(kPerson)};
    // A plain pointer into this fixture; state_ is declared before server_, so it is destroyed
    // after it.
    server_.state = &state_;
  }

  ComputerEnvironment environment() {
    ComputerEnvironment env;
    // The path is captured by value, while the clock is shared by address, so moving clock_ in a
    // test also moves the time the state sees.
    env.data_dir = [path = dir_.path()] { return std::optional<std::filesystem::path>(path); };
    env.clock = &clock_;
    return env;
  }

  // Whole seconds, rounded down: 1000.9 s gives 1000.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch())
            .count());
  }

  SignedCall call(std::string name, json::Value arguments = json::Value::object()) {
    SignedCall out;
    out.name = std::move(name);
    out.arguments = std::move(arguments);
    out.t = now();
    return out;
  }

  void agent_enabled(bool enabled) {
    // The temporary lock lasts until the end of this statement, so the write happens under it.
    state_.book.lock()->people[std::string(kPerson)].agents[std::string(kAgent)].enabled = enabled;
  }

  // The order of these members matters: state_ is initialised by environment(), which reads dir_
  // and takes the address of clock_, so both must be declared first.
  test::TempDir dir_;
  async::ManualClock clock_;
  ComputerState state_{environment()};
  ToolCallContext server_;
};

// The one text item of a tool result.
inline std::string result_text(const json::Value& result) {
  return result.at("content").at(0).at("text").get<std::string>();
}

}  // namespace tessary::computer::testing
