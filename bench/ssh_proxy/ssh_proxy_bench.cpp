// 128 MiB to a local sshd (scp) and from it (ssh running cat) through the ssh-proxy mode and the
// WebSocket bridge, against the same through the bridge process's plain TCP relay, in the same
// run. ratio = throughput through the proxy / throughput through the plain relay (goal: at least
// 0.9 each way). Needs root, sshd and useradd; without them it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent_ssh/install.hpp"
#include "agent_ssh/proxy/peers_support.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "crypto/random.hpp"
#include "support/fake_service/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace peers = tessary::agent_ssh::peers;
using namespace tessary;

constexpr std::size_t kBytes = 128u << 20;
constexpr std::string_view kMachine = "bench-machine";

struct Setup {
  fs::path home;
  fs::path sshd_dir;
  std::unique_ptr<peers::ThrowAwayUser> user;
  std::unique_ptr<peers::LocalSshd> sshd;
  std::unique_ptr<peers::Bridge> bridge;
  std::string settings_env;
  std::string error;

  // Stops the bridge and sshd, removes the user, then both folders.
  ~Setup() {
    bridge.reset();
    sshd.reset();
    user.reset();
    std::error_code ignored;
    if (!home.empty()) fs::remove_all(home, ignored);
    if (!sshd_dir.empty()) fs::remove_all(sshd_dir, ignored);
  }
};

std::string make_folder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

bool prepare(Setup& s) {
  s.home = make_folder("ssh-proxy-bench-home");
  s.sshd_dir = make_folder("ssh-proxy-bench-sshd");
  auto user = peers::ThrowAwayUser::create(s.home);
  if (!user) return s.error = user.error(), false;
  s.user = std::move(*user);
  auto sshd = peers::LocalSshd::start(s.sshd_dir);
  if (!sshd) return s.error = sshd.error(), false;
  s.sshd = std::move(*sshd);
  const std::vector<std::string> names{std::string(peers::kServiceHost)};
  const auto pki = test::make_test_pki(names);
  if (!pki) return s.error = pki.error(), false;
  const nlohmann::json config = {
      {"mode", "relay"},        {"relayPort", s.sshd->port()},  {"plainPort", 0},
      {"token", "bench-token"}, {"cert", pki->server_cert_pem}, {"key", pki->server_key_pem}};
  s.bridge = std::make_unique<peers::Bridge>(s.home / "bridge", config);
  if (!s.bridge->started()) return s.error = "the WebSocket bridge did not start", false;

  const auto pair = agent_ssh::generate_ssh_keypair("bench");
  if (!pair) return s.error = pair.error(), false;
  const auto source = platform::FixedMachineIdSource::value(std::string(kMachine));
  const auto key = agent_ssh::proxy_token_key(source);
  if (!key) return s.error = key.error(), false;
  platform::RecordingOwnerAccess owner;
  const agent_ssh::ProxySecret secret{"a1", "sshk_bench", SecretString("bench-token"),
                                      s.bridge->url()};
  const auto token = agent_ssh::write_proxy_secret(s.home, secret, *key, owner);
  const agent_ssh::ValidatedKey validated{"a1", "sshk_bench", "tessary-a1", TESSARY_SSH_PROXY_PROBE,
                                          s.user->name()};
  const std::vector<std::string> host_keys{s.sshd->host_key()};
  if (auto installed =
          agent_ssh::install_agent_ssh(token, s.home, validated, *pair, host_keys, owner);
      !installed) {
    return s.error = installed.error().text, false;
  }
  s.sshd->authorize(pair->public_key_line);

  const nlohmann::json settings = {{"home", s.home.string()},
                                   {"machineId", kMachine},
                                   {"caPem", pki->ca_cert_pem},
                                   {"connectTo",
                                    {{{"host", peers::kServiceHost},
                                      {"port", s.bridge->port()},
                                      {"toPort", s.bridge->port()}}}}};
  peers::write_file(s.home / "probe-settings.json", settings.dump());
  s.settings_env = "TESSARY_SSH_PROXY_PROBE=" + (s.home / "probe-settings.json").string();
  std::string data(kBytes, '\0');
  if (!crypto::random_bytes(
          crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size()))) {
    return s.error = "no randomness", false;
  }
  peers::write_file(s.home / "data.bin", data);
  if (!s.user->own_home()) return s.error = "chown failed", false;
  return true;
}

double seconds_of(const Setup& s, const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = s.user->run({s.settings_env}, argv);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result.exit_code != 0) {
    std::fprintf(stderr, "ssh_proxy: %s failed: %s\n", argv[0].c_str(), result.err.c_str());
    return -1;
  }
  return took.count();
}

Setup* ready_setup(benchmark::State& state) {
  static Setup setup;
  static const bool ready = prepare(setup);
  if (!ready) {
    state.SkipWithError(setup.error.c_str());
    return nullptr;
  }
  return &setup;
}

// The ssh options that take the plain relay in place of the proxy command.
std::vector<std::string> plain_options(const Setup& s) {
  return {"-o", "ProxyCommand=none",
          "-o", "HostName=127.0.0.1",
          "-o", "Port=" + std::to_string(s.bridge->plain_port()),
          "-o", "HostKeyAlias=tessary-a1"};
}

// Runs `through(proxy?)` once per iteration each way and reports both throughputs and the ratio.
void measure(benchmark::State& state, const Setup& s,
             const std::function<std::vector<std::string>(bool)>& through) {
  double proxy = 0, plain = 0;
  for (auto _ : state) {
    proxy += seconds_of(s, through(true));
    plain += seconds_of(s, through(false));
  }
  if (proxy <= 0 || plain <= 0) {
    state.SkipWithError("a copy failed");
    return;
  }
  const double mib =
      static_cast<double>(kBytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["proxy_MiBps"] = mib / proxy;
  state.counters["plain_MiBps"] = mib / plain;
  state.counters["ratio"] = (mib / proxy) / (mib / plain);
}

// Standard input to the service: scp sends the file.
void BM_ScpUploadThroughProxy(benchmark::State& state) {
  const Setup* s = ready_setup(state);
  if (s == nullptr) return;
  const std::string file = (s->home / "data.bin").string();
  measure(state, *s, [&](bool proxy) {
    std::vector<std::string> argv{"scp", "-q", "-o", "BatchMode=yes"};
    if (!proxy) {
      const auto plain = plain_options(*s);
      argv.insert(argv.end(), plain.begin(), plain.end());
    }
    argv.push_back(file);
    argv.push_back("tessary-a1:" +
                   (s->home / (proxy ? "via-proxy.bin" : "via-plain.bin")).string());
    return argv;
  });
}
BENCHMARK(BM_ScpUploadThroughProxy)->Iterations(3)->Unit(benchmark::kMillisecond);

// The service to standard output: the remote side writes the file, ssh drops it.
void BM_StreamDownloadThroughProxy(benchmark::State& state) {
  const Setup* s = ready_setup(state);
  if (s == nullptr) return;
  const std::string file = (s->home / "data.bin").string();
  measure(state, *s, [&](bool proxy) {
    std::string command = "ssh -o BatchMode=yes";
    if (!proxy) {
      for (const auto& option : plain_options(*s)) command += " '" + option + "'";
    }
    command += " tessary-a1 \"cat '" + file + "'\" > /dev/null";
    return std::vector<std::string>{"sh", "-c", command};
  });
}
BENCHMARK(BM_StreamDownloadThroughProxy)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!peers::can_run_sshd()) {
    std::puts(
        "ssh_proxy: no sshd here (needs root, openssh-server, useradd and runuser); nothing "
        "measured");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;  // the set-up's static is destroyed on the way out
}
