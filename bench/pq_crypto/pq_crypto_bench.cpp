// Post-quantum and Keccak speed against baselines measured in the same run.
//
// ML-KEM-768 encapsulation and decapsulation and ML-DSA-65 verification (with key decoding, and
// with the key pre-expanded) against the Node peer timing the same operations on the same
// inputs: "ratio" = peer time / our time (goal >= 10).
// SHAKE256 squeezing 1 MiB and SHAKE128 absorbing 1 MiB against OpenSSL's one-shot EVP:
// "ratio" = OpenSSL time / our time (goal >= 0.8).

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "crypto/keccak.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/mlkem768.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace tessary::crypto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Inputs shared by ours and the peer's runs.
struct Inputs {
  MlKem768KeyPair keys;
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(32, 0x17);
  std::vector<std::uint8_t> ct;
  std::vector<std::uint8_t> dsa_pk, msg, sig;
  nlohmann::json peer_ns;  // {"encaps", "decaps", "verify"}, nanoseconds per operation
  std::string error;
};

std::vector<std::uint8_t> hex(const nlohmann::json& text) {
  return hex_decode(text.get<std::string>()).value_or(std::vector<std::uint8_t>{});
}

tessary::test::ProcessResult run_peer(const std::string& script, const std::string& input) {
  return tessary::test::run_process(
      "/usr/bin/env", {"env", "node", std::string(TESSARY_NODE_PEERS) + "/" + script}, input);
}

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
      run_peer("pq_peer.mjs", key_request.dump() + "\n" + sign_request.dump() + "\n");
  const auto newline = signed_result.out.find('\n');
  if (signed_result.exit_code != 0 || newline == std::string::npos) {
    in.error = "the Node peer did not run: " + signed_result.err;
    return in;
  }
  in.dsa_pk = hex(nlohmann::json::parse(signed_result.out.substr(0, newline))["pk"]);
  in.sig = hex(nlohmann::json::parse(signed_result.out.substr(newline + 1))["sig"]);
  const nlohmann::json timing_request = {{"ek", hex_encode(in.keys.encaps_key)},
                                         {"m", hex_encode(in.m)},
                                         {"dk", hex_encode(in.keys.decaps_key)},
                                         {"ct", hex_encode(in.ct)},
                                         {"pk", hex_encode(in.dsa_pk)},
                                         {"msg", hex_encode(in.msg)},
                                         {"sig", hex_encode(in.sig)}};
  const auto timed = run_peer("pq_bench.mjs", timing_request.dump());
  if (timed.exit_code != 0) {
    in.error = "the Node peer's timing failed: " + timed.err;
    return in;
  }
  in.peer_ns = nlohmann::json::parse(timed.out);
  return in;
}

const Inputs& inputs() {
  static const Inputs in = make_inputs();
  return in;
}

// Best nanoseconds per call of `op` over the benchmark's iterations, each timing a batch.
template <class Op>
double best_ns(benchmark::State& state, Op&& op, int batch) {
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) op();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns / batch);
  }
  return best;
}

void report_against_peer(benchmark::State& state, const char* peer_key, double ours_ns) {
  const double peer = inputs().peer_ns[peer_key].get<double>();
  state.counters["ours_us"] = ours_ns / 1000;
  state.counters["peer_us"] = peer / 1000;
  state.counters["ratio"] = peer / ours_ns;
}

bool ready(benchmark::State& state) {
  if (!inputs().error.empty()) {
    state.SkipWithError(inputs().error.c_str());
    return false;
  }
  return true;
}

void BM_MlKem768EncapsVsPeer(benchmark::State& state) {
  if (!ready(state)) return;
  const Inputs& in = inputs();
  const double ns = best_ns(
      state,
      [&] {
        auto enc =
            mlkem768_encaps(in.keys.encaps_key, std::span<const std::uint8_t, 32>(in.m.data(), 32));
        benchmark::DoNotOptimize(enc);
      },
      20);
  report_against_peer(state, "encaps", ns);
}
BENCHMARK(BM_MlKem768EncapsVsPeer)->Iterations(20);

void BM_MlKem768DecapsVsPeer(benchmark::State& state) {
  if (!ready(state)) return;
  const Inputs& in = inputs();
  const auto dk = std::span<const std::uint8_t, kMlKem768DecapsKeySize>(in.keys.decaps_key.data(),
                                                                        kMlKem768DecapsKeySize);
  const auto ct =
      std::span<const std::uint8_t, kMlKem768CiphertextSize>(in.ct.data(), kMlKem768CiphertextSize);
  const double ns = best_ns(
      state,
      [&] {
        auto ss = mlkem768_decaps(dk, ct);
        benchmark::DoNotOptimize(ss);
      },
      20);
  report_against_peer(state, "decaps", ns);
}
BENCHMARK(BM_MlKem768DecapsVsPeer)->Iterations(20);

void BM_MlDsa65VerifyWithKeyDecodingVsPeer(benchmark::State& state) {
  if (!ready(state)) return;
  const Inputs& in = inputs();
  const double ns = best_ns(
      state,
      [&] {
        if (!mldsa65_verify(in.dsa_pk, in.msg, in.sig)) state.SkipWithError("does not verify");
      },
      10);
  report_against_peer(state, "verify", ns);
}
BENCHMARK(BM_MlDsa65VerifyWithKeyDecodingVsPeer)->Iterations(20);

void BM_MlDsa65VerifyPreExpandedVsPeer(benchmark::State& state) {
  if (!ready(state)) return;
  const Inputs& in = inputs();
  const MlDsa65Verifier verifier(std::span<const std::uint8_t, kMlDsa65PublicKeySize>(
      in.dsa_pk.data(), kMlDsa65PublicKeySize));
  const double ns = best_ns(
      state,
      [&] {
        if (!verifier.verify(in.msg, in.sig)) state.SkipWithError("does not verify");
      },
      10);
  report_against_peer(state, "verify", ns);
}
BENCHMARK(BM_MlDsa65VerifyPreExpandedVsPeer)->Iterations(20);

// OpenSSL's one-shot EVP digest of `in` into `out` (XOF length = out.size()).
void openssl_shake(const EVP_MD* md, ByteView in, MutableBytes out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
}

template <class Ours, class Theirs>
void compare_with_openssl(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  double ours_best = std::numeric_limits<double>::infinity();
  double theirs_best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    auto start = Clock::now();
    theirs();
    theirs_best =
        std::min(theirs_best, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    ours();
    ours_best = std::min(ours_best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["ours_MiB/s"] = 1 / ours_best;
  state.counters["openssl_MiB/s"] = 1 / theirs_best;
  state.counters["ratio"] = theirs_best / ours_best;
}

void BM_Shake256Squeeze1MiBVsOpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> out(kMiB), expected(kMiB);
  const std::vector<std::uint8_t> seed(32, 5);
  compare_with_openssl(
      state, [&] { shake256(seed, out); }, [&] { openssl_shake(EVP_shake256(), seed, expected); });
  if (out != expected) state.SkipWithError("output differs from OpenSSL's");
}
BENCHMARK(BM_Shake256Squeeze1MiBVsOpenSsl)->Iterations(40);

void BM_Shake128Absorb1MiBVsOpenSsl(benchmark::State& state) {
  std::vector<std::uint8_t> in(kMiB, 0x3c), out(32), expected(32);
  compare_with_openssl(
      state, [&] { shake128(in, out); }, [&] { openssl_shake(EVP_shake128(), in, expected); });
  if (out != expected) state.SkipWithError("output differs from OpenSSL's");
}
BENCHMARK(BM_Shake128Absorb1MiBVsOpenSsl)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
