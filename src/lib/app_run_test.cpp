/*
 * Exercises start-up from the outside: the big-stack helper thread, the refusal of https-scheme
 * windows, and the order in which managed states are registered. The first two call their
 * functions directly, while the last drives a whole application run on the headless backend and
 * learns the order through the `states_registered` hook. That run changes environment variables
 * and starts a runtime that lives until the process ends, so its effects outlast the test.
 */
#include "lib/app_run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "agent_vault/vault_state.hpp"
#include "artifact/view_registry.hpp"
#include "computer/computer_state.hpp"
#include "doc_cache/doc_cache.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "masking/vault/vault_store.hpp"
#include "quit_guard/quit_guard.hpp"
#include "shell/headless/headless_backend.hpp"
#include "sse/stream_registries.hpp"
#include "uploads/set_upload_roots.hpp"
#include "uploads/upload_manager.hpp"
#include "uyap/esign.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::lib {
namespace {

TEST(ContextThread, Has8MiBOfStack) {
  std::size_t stack = 0;
  char name[32] = {};
  // The helper joins the thread before returning, so the body may write to these locals by
  // reference and the checks below read finished values.
  run_on_thread_with_stack("app-context", kContextThreadStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 15 characters plus the terminator; a longer one would not be
    // set, and this buffer would show the inherited name.
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  EXPECT_EQ(kContextThreadStackBytes, 8u * 1024 * 1024);
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_STREQ(name, "app-context");
}

// GoogleTest runs suites named `*DeathTest` before the others, so the forks here happen before the
// full run below leaves runtime threads behind.
TEST(StartUpDeathTest, AnyWindowUsingTheHttpsSchemeStopsStartUp) {
  shell::Context context;
  context.config.windows.resize(3);
  // Exiting with 0 proves that the check returned for three default windows; a panic would end the
  // child process differently.
  EXPECT_EXIT(
      {
        refuse_https_scheme_windows(context);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Only the last of the three is switched on, so a check that stopped at the first window would
  // fail here.
  context.config.windows[2].use_https_scheme = true;
  EXPECT_DEATH(refuse_https_scheme_windows(context),
               "panic: a window sets `useHttpsScheme: true`; tessary-artifact's origin constants "
               "in src/artifact/mod assume the http/custom-scheme spelling and must be updated "
               "together with it");
}

TEST(StartUp, RegistersTheManagedStatesInTheirFixedOrder) {
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("tessary-state-order-" + std::to_string(getpid()));
  fs::remove_all(home);
  // The runtime folder must exist and be private to the user before the run, since the
  // single-instance claim panics without one; the mode is set separately because creation follows
  // the umask.
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  const std::pair<const char*, const char*> variables[] = {{"HOME", ""},
                                                           {"XDG_RUNTIME_DIR", "runtime"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_CONFIG_HOME", "config"}};
  // Overwrites the session's own values, so the run must come after this loop to keep its files
  // under the temporary home.
  for (const auto& [name, folder] : variables) ::setenv(name, (home / folder).c_str(), 1);
  std::vector<std::type_index> registered;
  const int code = app_run_on(std::make_unique<shell::headless::HeadlessBackend>(),
                              [](shell::App& app) { app.exit(0); },
                              {.states_registered = [&](const std::vector<std::type_index>& types) {
                                // Copied because the list is a local of `app_run_on` and is gone
                                // once that returns.
                                registered = types;
                              }});
  EXPECT_EQ(code, 0);
  fs::remove_all(home);

  const std::pair<std::type_index, const char*> fixed[] = {
      {typeid(gateway::GatewayState), "GatewayState"},
      {typeid(doc_cache::DocCache), "DocCache"},
      {typeid(webview_health::WebviewHealth), "WebviewHealth"},
      {typeid(artifact::AppRegistry), "Registry<McpAppView>"},
      {typeid(artifact::EmailRegistry), "Registry<EmailView>"},
      {typeid(artifact::ArtifactRegistry), "Registry<ArtifactView>"},
      {typeid(sse::ChatStreamRegistry), "ChatStreamRegistry"},
      {typeid(uploads::SetUploadRoots), "SetUploadRoots"},
      {typeid(uploads::UploadManager), "UploadManager"},
      {typeid(sse::MeStreamRegistry), "MeStreamRegistry"},
      {typeid(sse::WorkStreamRegistry), "WorkStreamRegistry"},
      {typeid(sse::SpaceStreamRegistry), "SpaceStreamRegistry"},
      {typeid(sse::ThreadStreamRegistry), "ThreadStreamRegistry"},
      {typeid(sse::ComputerStreamRegistry), "ComputerStreamRegistry"},
      {typeid(sse::ComputerBrowserRegistry), "ComputerBrowserRegistry"},
      {typeid(local_mcp::LocalMcpState), "LocalMcpState"},
      {typeid(masking::VaultStore), "VaultStore"},
      {typeid(quit_guard::QuitGuard), "QuitGuard"},
      {typeid(uyap::UyapState), "UyapState"},
      {typeid(computer::ComputerState), "ComputerState"},
      {typeid(agent_vault::AgentVaultState), "AgentVaultState"},
  };
  // The program's own states (dialogs, packs, opener ...) may sit between them.
  std::vector<std::string> order;
  // Keeps registration order and skips types not in the table: the dialogs come first but are
  // dropped, so `GatewayState` becomes entry 0. A state registered twice would appear twice and
  // fail the comparison, as would a missing one.
  for (const std::type_index& type : registered) {
    auto it = std::ranges::find(fixed, type, &std::pair<std::type_index, const char*>::first);
    if (it != std::end(fixed)) order.emplace_back(it->second);
  }
  std::vector<std::string> expected;
  for (const auto& [type, name] : fixed) expected.emplace_back(name);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace tessary::lib
