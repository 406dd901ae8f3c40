/*
 * Gives tests control over what the state normally takes from its surroundings: keys come from a
 * fixed machine id, time stands still until the manual clock is advanced, and emitted events land
 * in a vector. A test makes a state with new_state, prepares the sealed store file and the bearer
 * token, and drives coroutines with block_on. The environment's callbacks capture the fixture, so
 * a state must not call them once the fixture is gone.
 */
#pragma once

// Test-only: a local MCP state over a temporary data folder, a fixed storage key, its own
// runtime and a recording of its events.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text/base64.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/computer_use_link.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/store.hpp"
#include "platform/machine_id.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session_key.hpp"

namespace tessary::local_mcp::testing {

// A bearer token whose middle part names `sub` and `org_id`.
inline std::string token_for(std::string_view sub, std::string_view org_id) {
  // The values go in unescaped, so a quote or backslash in either would break the JSON. For
  // person-1 and org-1 the text is {"sub":"person-1","org_id":"org-1"}.
  const std::string claims = std::string(R"({"sub":")") + std::string(sub) + R"(","org_id":")" +
                             std::string(org_id) + R"("})";
  // Three parts joined by dots; the last is fixed text and not a signature over the claims.
  return "eyJhbGciOiJub25lIn0." + text::base64url_encode(claims) + ".sig";
}

// A built-in server's record at `url` ("builtin://computer", "builtin://uyap").
inline ServerRecord builtin_record(std::string url) {
  // Sets the address and transport alone; a test that needs an id, organisation or connection has
  // to fill it in.
  ServerRecord record;
  record.url = std::move(url);
  record.transport = ServerTransport::kBuiltIn;
  return record;
}

// Records what the state asks of computer use; `during_reset` runs inside approvals_reset.
class RecordingLink : public ComputerUseLink {
 public:
  std::function<void()> during_reset;
  std::function<void()> during_end;
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // record.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void approvals_reset() override {
    // The hook runs before the call is recorded and outside the mutex, so it may use calls()
    // without deadlock and will not find this "reset" there yet.
    if (during_reset) during_reset();
    record("reset");
  }
  void end_cursor_session() override {
    if (during_end) during_end();
    record("end_session");
  }
  McpSessionSlot& mcp_session() override { return slot_; }
  json::Value tool_definitions() override {
    return json::Value::array(
        {json::Value{{"name", "list_apps"}, {"inputSchema", json::Value{{"type", "object"}}}}});
  }
  boost::asio::awaitable<ComputerToolOutcome> tools_call(json::Value params,
                                                         ComputerCallIdentity) override {
    record("tools_call");
    // Sends `params` back in the result, so a test can check which arguments arrived.
    co_return ComputerToolOutcome{json::Value{{"echo", params}}, "ok", "-", {}};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  McpSessionSlot slot_;
};

class StateFixture : public ::testing::Test {
 protected:
  StateFixture() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-mcp-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    gateway_ = std::make_shared<gateway::GatewayState>(runtime_.executor(), nullptr);
  }
  ~StateFixture() override {
    // Stopped first, so that no task is still writing into the folder while it is removed.
    runtime_.stop();
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The constructor does not create this subfolder; write_plaintext does, so a test can also begin
  // without a data folder.
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path store_file() const { return data_dir() / kStoreFileName; }

  LocalMcpEnvironment environment() {
    LocalMcpEnvironment env;
    // Chosen when the environment is built: changing `keys_ok_` afterwards does not affect a state
    // that already exists.
    env.keys = keys_ok_ ? &keys_ : &no_keys_;
    env.clock = &clock_;
    env.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      // Read at each call, unlike `keys_ok_`, so a test can make the folder fail and recover under
      // a living state.
      if (!data_dir_ok_) return std::unexpected(std::string("no home folder"));
      return data_dir();
    };
    env.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(events_mutex_);
      // Stored as name, space, payload, which is the form events() returns.
      events_.push_back(std::string(name) + " " + payload);
      return true;
    };
    env.gateway = gateway_;
    env.runtime = &runtime_;
    return env;
  }
  // Every call makes a separate state over the same folder, gateway and clock, so a second one can
  // show what a restart would load.
  std::shared_ptr<LocalMcpState> new_state() {
    return std::make_shared<LocalMcpState>(environment());
  }

  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Seals `plaintext` under the fixture's key into the store file.
  void write_plaintext(std::string_view plaintext) {
    std::filesystem::create_directories(data_dir());
    auto key = keys_.get();
    // A failed ASSERT_TRUE leaves this helper alone: the test is marked as failed but carries on
    // with the old file or none.
    ASSERT_TRUE(key.has_value());
    auto sealed = token_store::session_seal(
        {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}, *key);
    ASSERT_TRUE(sealed.has_value());
    std::ofstream out(store_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sealed->data()),
              static_cast<std::streamsize>(sealed->size()));
  }
  // A missing file reads as an empty string, since a stream that did not open yields no
  // characters.
  std::string file_bytes() const {
    std::ifstream in(store_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The store file's plaintext, or "" when it does not open.
  std::string file_plaintext() {
    const std::string bytes = file_bytes();
    auto key = keys_.get();
    auto plain = token_store::sealed_blob_open(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, *key);
    if (!plain) return "";
    return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
  }

  // Replaces the token of an earlier sign-in and starts nothing by itself; the token is passed by
  // value so that it lives in the coroutine frame.
  void sign_in(std::string_view sub, std::string_view org_id) {
    runtime_.block_on(
        [](gateway::GatewayState& gateway, std::string token) -> boost::asio::awaitable<void> {
          auto slot = co_await gateway.token->write();
          *slot = std::move(token);
        }(*gateway_, token_for(sub, org_id)));
  }

  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::filesystem::path dir_;
  bool data_dir_ok_ = true;
  platform::FixedMachineIdSource machine_ =
      platform::FixedMachineIdSource::value("3d1219c7c4c5404aaa1f6d2a48adfda4");
  // Holds on to `machine_`, so it is declared after it; the same order applies to `no_keys_` and
  // `no_machine_`.
  token_store::SessionKeyCache keys_{machine_};
  platform::FixedMachineIdSource no_machine_ =
      platform::FixedMachineIdSource::failure("no machine id");
  token_store::SessionKeyCache no_keys_{no_machine_};
  bool keys_ok_ = true;
  async::Runtime runtime_{2, 1};
  // After the runtime, so destroyed first: waits still pending on the clock (the watchdog's)
  // are let go while the runtime they resume on still exists.
  async::ManualClock clock_;
  // Built on the runtime's executor, and declared after the runtime so that this reference is
  // dropped first.
  std::shared_ptr<gateway::GatewayState> gateway_;
  // Events may be emitted from runtime threads while the test thread reads them.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

}  // namespace tessary::local_mcp::testing
