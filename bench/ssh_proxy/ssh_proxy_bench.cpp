// 128 MiB to a local sshd (scp) and from it (ssh running cat) through the ssh-proxy mode and the
// WebSocket bridge, against the same through the same bridge with the cheapest relay of the same
// protocol stack as the proxy command (wss_relay.cpp: TLS, the upgrade, masked frames, nothing
// more), in the same run. Both roads cross the bridge's TLS and WebSocket code, which is the
// peer's cost; what differs is the proxy command alone, so
//   ratio = throughput through the proxy / throughput through the minimal relay
// measures the proxy's own overhead (goal: at least 0.9 each way). The roads take turns, in
// alternating order, and the ratio is the median of the per-turn ratios, so that load from
// elsewhere on the machine hits both alike. Also reported: the bridge's plain TCP relay (no TLS, no
// WebSocket: tcp_MiBps and vs_tcp, the price of the whole stack with the peer's share) and the
// bridge's CPU use on each road in cores (bridge_cpu_*: near 1, the peer is the bottleneck). Needs
// root, sshd and useradd; without them it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_ssh/install.hpp"
#include "agent_ssh/proxy/peers_support.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "crypto/random.hpp"
#include "support/fake_service/test_pki.hpp"
#include "wss_relay.hpp"

namespace {

namespace fs = std::filesystem;
namespace peers = tessary::agent_ssh::peers;
using namespace tessary;

constexpr std::size_t kBytes = 128u << 20;
constexpr int kTurns = 15;
constexpr std::string_view kMachine = "bench-machine";

struct Setup {
  fs::path home;
  fs::path sshd_dir;
  std::unique_ptr<peers::ThrowAwayUser> user;
  std::unique_ptr<peers::LocalSshd> sshd;
  std::unique_ptr<peers::Bridge> bridge;
  std::string settings_env;
  // The proxy commands run under `cpu-of`, which writes their CPU time to cpu_file.
  std::string cpu_of;
  fs::path cpu_file;
  std::string relay_command;  // the minimal relay's command line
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
  peers::write_file(s.home / "relay-ca.pem", pki->ca_cert_pem);
  peers::write_file(s.home / "relay-token", "bench-token");
  const std::string self = fs::canonical("/proc/self/exe").string();
  s.cpu_file = s.home / "proxy-command-cpu";
  s.cpu_of = "ProxyCommand=" + self + " cpu-of " + s.cpu_file.string();
  s.relay_command = self + " wss-relay " + std::to_string(s.bridge->port()) + " " +
                    std::string(peers::kServiceHost) + " " + (s.home / "relay-ca.pem").string() +
                    " " + (s.home / "relay-token").string();
  std::string data(kBytes, '\0');
  if (!crypto::random_bytes(
          crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size()))) {
    return s.error = "no randomness", false;
  }
  peers::write_file(s.home / "data.bin", data);
  if (!s.user->own_home()) return s.error = "chown failed", false;
  return true;
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

enum class Road { kProxy, kWssRelay, kTcpRelay };

struct Run {
  double seconds = -1;
  double bridge_cores = 0;  // the bridge's CPU time over the run's wall time
  double command_cpu = 0;   // CPU seconds of the proxy command, 0 on the plain road
};

// What cpu-of wrote, once the proxy command has ended (ssh may return a moment before it).
double take_command_cpu(const Setup& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(s.cpu_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(s.cpu_file);
  double seconds = 0;
  in >> seconds;
  std::error_code ignored;
  fs::remove(s.cpu_file, ignored);
  return seconds;
}

Run run_once(const Setup& s, Road road, const std::vector<std::string>& argv) {
  const double bridge_before = cpu_seconds(s.bridge->pid());
  const auto start = std::chrono::steady_clock::now();
  const auto result = s.user->run({s.settings_env}, argv);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result.exit_code != 0) {
    std::fprintf(stderr, "ssh_proxy: %s failed: %s\n", argv[0].c_str(), result.err.c_str());
    return {};
  }
  const double bridge_cores = (cpu_seconds(s.bridge->pid()) - bridge_before) / took.count();
  return {took.count(), bridge_cores, road == Road::kTcpRelay ? 0 : take_command_cpu(s)};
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

// The ssh options that take another road than the installed proxy command.
std::vector<std::string> road_options(const Setup& s, Road road) {
  switch (road) {
    case Road::kProxy:
      return {"-o",
              s.cpu_of + " " + TESSARY_SSH_PROXY_PROBE + " ssh-proxy --agent a1 --key sshk_bench"};
    case Road::kWssRelay:
      return {"-o", s.cpu_of + " " + s.relay_command};
    case Road::kTcpRelay:
      return {"-o", "ProxyCommand=none",
              "-o", "HostName=127.0.0.1",
              "-o", "Port=" + std::to_string(s.bridge->plain_port()),
              "-o", "HostKeyAlias=tessary-a1"};
  }
  return {};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `through(road)` on each road in turn, kTurns times, and reports the medians.
void measure(benchmark::State& state, const Setup& s,
             const std::function<std::vector<std::string>(Road)>& through) {
  constexpr std::array kRoads{Road::kProxy, Road::kWssRelay, Road::kTcpRelay};
  std::array<std::vector<double>, 3> mibps, bridge;
  std::vector<double> ratios, vs_tcp, cpu_ratios, proxy_cpu, relay_cpu;
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      std::array<double, 3> speed{}, cpu{};
      // Every other turn in the opposite order, so that neither road always follows the other.
      for (std::size_t i = 0; i < kRoads.size(); ++i) {
        const std::size_t r = turn % 2 == 0 ? i : kRoads.size() - 1 - i;
        const Run run = run_once(s, kRoads[r], through(kRoads[r]));
        if (run.seconds <= 0) {
          state.SkipWithError("a copy failed");
          return;
        }
        speed[r] = mib / run.seconds;
        mibps[r].push_back(speed[r]);
        bridge[r].push_back(run.bridge_cores);
        cpu[r] = run.command_cpu;
      }
      ratios.push_back(speed[0] / speed[1]);
      vs_tcp.push_back(speed[0] / speed[2]);
      if (cpu[0] > 0 && cpu[1] > 0) cpu_ratios.push_back(cpu[1] / cpu[0]);
      proxy_cpu.push_back(cpu[0] * 1000 / mib);
      relay_cpu.push_back(cpu[1] * 1000 / mib);
    }
  }
  state.counters["proxy_MiBps"] = median(mibps[0]);
  state.counters["wss_MiBps"] = median(mibps[1]);
  state.counters["tcp_MiBps"] = median(mibps[2]);
  state.counters["bridge_cpu_proxy"] = median(bridge[0]);
  state.counters["bridge_cpu_wss"] = median(bridge[1]);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["vs_tcp"] = median(vs_tcp);
  state.counters["proxy_cpu_ms_per_MiB"] = median(proxy_cpu);
  state.counters["wss_cpu_ms_per_MiB"] = median(relay_cpu);
  if (!cpu_ratios.empty()) state.counters["cpu_ratio"] = median(cpu_ratios);
  state.counters["ratio"] = median(ratios);
}

// Standard input to the service: scp sends the file.
void BM_ScpUploadThroughProxy(benchmark::State& state) {
  const Setup* s = ready_setup(state);
  if (s == nullptr) return;
  const std::string file = (s->home / "data.bin").string();
  measure(state, *s, [&](Road road) {
    std::vector<std::string> argv{"scp", "-q", "-o", "BatchMode=yes"};
    const auto options = road_options(*s, road);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    argv.push_back("tessary-a1:" + (s->home / "copy.bin").string());
    return argv;
  });
}
BENCHMARK(BM_ScpUploadThroughProxy)->Iterations(1)->Unit(benchmark::kMillisecond);

// The service to standard output: the remote side writes the file, ssh drops it.
void BM_StreamDownloadThroughProxy(benchmark::State& state) {
  const Setup* s = ready_setup(state);
  if (s == nullptr) return;
  const std::string file = (s->home / "data.bin").string();
  measure(state, *s, [&](Road road) {
    std::string command = "ssh -o BatchMode=yes";
    for (const auto& option : road_options(*s, road)) command += " '" + option + "'";
    command += " tessary-a1 \"cat '" + file + "'\" > /dev/null";
    return std::vector<std::string>{"sh", "-c", command};
  });
}
BENCHMARK(BM_StreamDownloadThroughProxy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The baseline's proxy command is this program itself.
  if (argc > 1 && std::string_view(argv[1]) == "wss-relay") {
    return tessary::bench::run_wss_relay(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == "cpu-of")
    return tessary::bench::run_cpu_of(argc, argv);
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
