// Test-only: the ssh-proxy mode with injected settings, read from the JSON file named by
// TESSARY_SSH_PROXY_PROBE (only this test program reads it): {"home", "machineId", "caPem",
// "connectTo": [{"host", "port", "toPort"}]}. Connections go to 127.0.0.1.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent_ssh/proxy/ssh_proxy.hpp"
#include "base/json/reader.hpp"

int main(int argc, char** argv) {
  (void)::signal(SIGPIPE, SIG_IGN);
  // Code 99 lies apart from the codes the tests expect of the mode itself (0 to 6 and 64), so a
  // broken set-up can't pass for the outcome of a session.
  const char* settings_path = std::getenv("TESSARY_SSH_PROXY_PROBE");
  if (settings_path == nullptr) {
    std::fputs("ssh_proxy_probe: TESSARY_SSH_PROXY_PROBE is not set\n", stderr);
    return 99;
  }
  std::ifstream in(settings_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that can't be opened leaves the text empty, which is not JSON, so it ends in the same
  // message as malformed settings.
  const auto settings = tessary::json::parse(text.str());
  if (!settings || !settings->is_object()) {
    std::fputs("ssh_proxy_probe: the settings do not read\n", stderr);
    return 99;
  }
  // env holds only a pointer to this source, so it has to outlive the run.
  static const tessary::platform::FixedMachineIdSource machine =
      tessary::platform::FixedMachineIdSource::value(settings->at("machineId").get<std::string>());
  tessary::agent_ssh::ProxyEnvironment env;
  env.home = std::filesystem::path(settings->at("home").get<std::string>());
  env.machine_id = &machine;
  env.injections.ca_pem = settings->at("caPem").get<std::string>();
  for (const auto& entry : settings->at("connectTo")) {
    env.injections.connect_to.push_back({entry.at("host").get<std::string>(),
                                         entry.at("port").get<std::uint16_t>(), "127.0.0.1",
                                         entry.at("toPort").get<std::uint16_t>()});
  }
  const int code = tessary::agent_ssh::ssh_proxy_run(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), env);
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
  // output has to be flushed by hand first.
  std::fflush(stdout);
  std::_Exit(code);
}
