// Post-quantum and Keccak speed against baselines measured in the same run.
//
// ML-KEM-768 encapsulation and decapsulation and ML-DSA-65 verification (with key decoding, and
// with the key pre-expanded) against the Node peer (tests/peers/node/pq_bench.mjs) timing the
// same operations on the same inputs: "ratio" = peer time / our time (goal >= 10).
// SHAKE256 squeezing 1 MiB and SHAKE128 absorbing 1 MiB against OpenSSL's one-shot EVP:
// "ratio" = OpenSSL time / our time (goal >= 0.9).
//
// Each benchmark iteration is one round: a batch of the baseline, then a batch of ours, each
// timed in process CPU time (the peer times its own batch the same way, so neither side counts
// the time it waits for the other or is preempted). The ratio is the median of the rounds' own
// ratios, which compare times taken close together; "spread" is the width between their 10th
// and 90th percentiles, relative to the median. The benchmark pins itself, and so the peer it
// starts, to one CPU of those it may use: the CPUs of a virtual machine run at speeds of their
// own, and a peer timed on a fast one against ours on a slow one measures the two CPUs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_rounds.hpp"
#include "crypto/bytes.hpp"
#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/mlkem768.hpp"
#include "support/subprocess.hpp"

extern char** environ;

namespace {

using namespace tessary::crypto;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kRounds = 301;

double process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The per-round times of the two sides, reported as the median and the spread of the rounds'
// ratios.
class Rounds {
 public:
  void add(double baseline_ns, double ours_ns) {
    baseline_.push_back(baseline_ns);
    ours_.push_back(ours_ns);
  }

  // `per_unit` turns a time in nanoseconds into the unit of the two `*_name` counters.
  template <class PerUnit>
  void report(benchmark::State& state, const char* ours_name, const char* baseline_name,
              PerUnit&& per_unit) const {
    if (ours_.empty()) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours_.size(); ++i) ratios.push_back(baseline_[i] / ours_[i]);
    const double ratio_median = quantile(ratios, 0.5);
    state.counters[ours_name] = per_unit(quantile(ours_, 0.5));
    state.counters[baseline_name] = per_unit(quantile(baseline_, 0.5));
    state.counters["ratio"] = ratio_median;
    state.counters["spread"] = (quantile(ratios, 0.9) - quantile(ratios, 0.1)) / ratio_median;
  }

 private:
  static double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
  }

  std::vector<double> baseline_;
  std::vector<double> ours_;
};

// The Node peer's timing process: one request line in, one answer line out.
class TimingPeer {
 public:
  explicit TimingPeer(const std::string& script) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string node = "node";
    std::string path = script;
    char* argv[] = {node.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~TimingPeer() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TimingPeer(const TimingPeer&) = delete;
  TimingPeer& operator=(const TimingPeer&) = delete;

  // Sends `line` and returns the answer line; nothing when the peer is gone.
  std::optional<std::string> ask(const std::string& line) {
    if (pid_ <= 0) return std::nullopt;
    const std::string request = line + "\n";
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(input_, request.data() + sent, request.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    for (;;) {
      const auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        answer = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return answer;
      }
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Inputs shared by ours and the peer's runs, and the peer that times its side.
struct Inputs {
  MlKem768KeyPair keys;
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(32, 0x17);
  std::vector<std::uint8_t> ct;
  std::vector<std::uint8_t> dsa_pk, msg, sig;
  std::unique_ptr<TimingPeer> peer;
  std::string error;
};

std::vector<std::uint8_t> hex(const nlohmann::json& text) {
  return hex_decode(text.get<std::string>()).value_or(std::vector<std::uint8_t>{});
}

std::string peer_script(const char* name) { return std::string(TESSARY_NODE_PEERS) + "/" + name; }

Inputs make_inputs() {
  Inputs in;
  std::vector<std::uint8_t> d(32, 1), z(32, 2);
  in.keys = mlkem768_keygen_internal(std::span<const std::uint8_t, 32>(d.data(), 32),
                                     std::span<const std::uint8_t, 32>(z.data(), 32));
  in.ct = mlkem768_encaps(in.keys.encaps_key, std::span<const std::uint8_t, 32>(in.m.data(), 32))
              .value()
              .ciphertext;
  in.msg.assign(200, 0x61);
  // The signature comes from the peer.
  const nlohmann::json key_request = {{"op", "mldsa65_public"}, {"seed", std::string(64, '3')}};
  const nlohmann::json sign_request = {
      {"op", "mldsa65_sign"}, {"seed", std::string(64, '3')}, {"msg", hex_encode(in.msg)}};
  const auto signed_result =
      tessary::test::run_process("/usr/bin/env", {"env", "node", peer_script("pq_peer.mjs")},
                                 key_request.dump() + "\n" + sign_request.dump() + "\n");
  const auto newline = signed_result.out.find('\n');
  if (signed_result.exit_code != 0 || newline == std::string::npos) {
    in.error = "the Node peer did not run: " + signed_result.err;
    return in;
  }
  in.dsa_pk = hex(nlohmann::json::parse(signed_result.out.substr(0, newline))["pk"]);
  in.sig = hex(nlohmann::json::parse(signed_result.out.substr(newline + 1))["sig"]);
  const nlohmann::json timing_inputs = {{"ek", hex_encode(in.keys.encaps_key)},
                                        {"m", hex_encode(in.m)},
                                        {"dk", hex_encode(in.keys.decaps_key)},
                                        {"ct", hex_encode(in.ct)},
                                        {"pk", hex_encode(in.dsa_pk)},
                                        {"msg", hex_encode(in.msg)},
                                        {"sig", hex_encode(in.sig)}};
  in.peer = std::make_unique<TimingPeer>(peer_script("pq_bench.mjs"));
  if (in.peer->ask(timing_inputs.dump()) != "ready")
    in.error = "the Node timing peer did not start";
  return in;
}

Inputs& inputs() {
  static Inputs in = make_inputs();
  return in;
}

bool ready(benchmark::State& state) {
  if (!inputs().error.empty()) {
    state.SkipWithError(inputs().error.c_str());
    return false;
  }
  return true;
}

// Rounds of `peer_batch` calls of the peer's `peer_op`, then `batch` calls of `op`.
template <class Op>
void against_peer(benchmark::State& state, const char* peer_op, int peer_batch, int batch,
                  Op&& op) {
  if (!ready(state)) return;
  const std::string request = std::string(peer_op) + " " + std::to_string(peer_batch);
  Rounds rounds;
  for (auto _ : state) {
    const auto peer_ns = inputs().peer->ask(request);
    if (!peer_ns) {
      state.SkipWithError("the Node timing peer stopped");
      return;
    }
    const double start = process_cpu_ns();
    for (int i = 0; i < batch; ++i) op();
    rounds.add(std::stod(*peer_ns), (process_cpu_ns() - start) / batch);
  }
  rounds.report(state, "ours_us", "peer_us", [](double ns) { return ns / 1000; });
}

void BM_MlKem768EncapsVsPeer(benchmark::State& state) {
  const Inputs& in = inputs();
  against_peer(state, "encaps", 10, 40, [&] {
    auto enc =
        mlkem768_encaps(in.keys.encaps_key, std::span<const std::uint8_t, 32>(in.m.data(), 32));
    benchmark::DoNotOptimize(enc);
  });
}
BENCHMARK(BM_MlKem768EncapsVsPeer)->Iterations(kRounds);

void BM_MlKem768DecapsVsPeer(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto dk = std::span<const std::uint8_t, kMlKem768DecapsKeySize>(in.keys.decaps_key.data(),
                                                                        kMlKem768DecapsKeySize);
  const auto ct =
      std::span<const std::uint8_t, kMlKem768CiphertextSize>(in.ct.data(), kMlKem768CiphertextSize);
  against_peer(state, "decaps", 10, 40, [&] {
    auto ss = mlkem768_decaps(dk, ct);
    benchmark::DoNotOptimize(ss);
  });
}
BENCHMARK(BM_MlKem768DecapsVsPeer)->Iterations(kRounds);

void BM_MlDsa65VerifyWithKeyDecodingVsPeer(benchmark::State& state) {
  const Inputs& in = inputs();
  bool verified = true;
  against_peer(state, "verify", 10, 20,
               [&] { verified = mldsa65_verify(in.dsa_pk, in.msg, in.sig) && verified; });
  if (!verified) state.SkipWithError("does not verify");
}
BENCHMARK(BM_MlDsa65VerifyWithKeyDecodingVsPeer)->Iterations(kRounds);

void BM_MlDsa65VerifyPreExpandedVsPeer(benchmark::State& state) {
  const Inputs& in = inputs();
  if (in.dsa_pk.size() != kMlDsa65PublicKeySize) {
    ready(state);
    return;
  }
  const MlDsa65Verifier verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize>(
      in.dsa_pk.data(), kMlDsa65PublicKeySize));
  bool verified = true;
  against_peer(state, "verify", 10, 100,
               [&] { verified = verifier.verify(in.msg, in.sig) && verified; });
  if (!verified) state.SkipWithError("does not verify");
}
BENCHMARK(BM_MlDsa65VerifyPreExpandedVsPeer)->Iterations(kRounds);

// OpenSSL's one-shot EVP digest of `in` into `out` (XOF length = out.size()).
void openssl_shake(const EVP_MD* md, ByteView in, MutableBytes out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
}

// Rounds of one call of OpenSSL's side, then one of ours.
template <class Ours, class Theirs>
void compare_with_openssl(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  Rounds rounds;
  for (auto _ : state) {
    double start = process_cpu_ns();
    theirs();
    const double theirs_ns = process_cpu_ns() - start;
    start = process_cpu_ns();
    ours();
    rounds.add(theirs_ns, process_cpu_ns() - start);
  }
  // Both sides process 1 MiB a call.
  rounds.report(state, "ours_MiB/s", "openssl_MiB/s", [](double ns) { return 1e9 / ns; });
}

void BM_Shake256Squeeze1MiBVsOpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> out(kMiB), expected(kMiB);
  const std::vector<std::uint8_t> seed(32, 5);
  compare_with_openssl(
      state, [&] { shake256(seed, out); }, [&] { openssl_shake(EVP_shake256(), seed, expected); });
  if (out != expected) state.SkipWithError("output differs from OpenSSL's");
}
BENCHMARK(BM_Shake256Squeeze1MiBVsOpenSsl)->Iterations(kRounds);

void BM_Shake128Absorb1MiBVsOpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> in(kMiB, 0x3c), out(32), expected(32);
  compare_with_openssl(
      state, [&] { shake128(in, out); }, [&] { openssl_shake(EVP_shake128(), in, expected); });
  if (out != expected) state.SkipWithError("output differs from OpenSSL's");
}
BENCHMARK(BM_Shake128Absorb1MiBVsOpenSsl)->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
