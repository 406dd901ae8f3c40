// Binary frames of 64 KiB from a local WebSocket server through the browser view's whole
// loop (our client, the flow queue with every frame acknowledged at once, a counting channel),
// against a bare Beast client reading the same frames with coroutines on an io_context of its
// own. The "ratio" counter is our throughput over the baseline's (goal >= 0.8): the median of
// rounds that run the two sides one after the other, with "ratio_spread" the spread of the rounds.
// Every thread (the server's, the clients', the runtime's) runs on one CPU and each pass is timed
// in the process's CPU time: on two CPUs whether the server and a reader shared one decided the
// ratio, and on a busy machine so did the time other programs took.
//
//   browser_frames_bench                        2,000 frames per pass
//   browser_frames_bench --browser_frames=20000 more

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "bench/support/bench_rounds.hpp"
#include "computer_browser_ws/browser_subscribe.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tessary;

constexpr std::size_t kFrameBytes = 64 * 1024;
std::size_t frame_count = 2'000;
constexpr int kRounds = 21;

// Accepts WebSocket connections on 127.0.0.1 and writes `frame_count` binary frames to each,
// then reads until the client goes.
class FrameServer {
 public:
  FrameServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FrameServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wakes the blocking accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (std::thread& session : sessions_) session.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      sessions_.emplace_back(
          [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
    }
  }
  void serve(tcp::socket socket) {
    ws::stream<tcp::socket> stream(std::move(socket));
    boost::system::error_code ec;
    stream.accept(ec);
    if (ec) return;
    stream.binary(true);
    for (std::size_t i = 0; i < frame_count && !ec; ++i) {
      stream.write(asio::buffer(payload_), ec);
    }
    beast::flat_buffer buffer;
    while (!ec) stream.read(buffer, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  const std::string payload_ = std::string(kFrameBytes, 'j');
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One pass of a side: its process CPU time (what the ratio compares) and its wall time, both in
// seconds; zero or less when it failed.
struct Pass {
  double cpu = -1;
  double wall = -1;
};

// Times a pass from `start` on.
struct PassTimer {
  Clock::time_point wall = Clock::now();
  double cpu = tessary::bench::process_cpu_seconds();
  Pass done() const { return {tessary::bench::process_cpu_seconds() - cpu, seconds_since(wall)}; }
};

// A bare Beast client reading every frame with blocking calls.
Pass sync_baseline_pass(std::uint16_t port) {
  const PassTimer timer;
  asio::io_context io;
  ws::stream<tcp::socket> stream(io);
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  stream.read_message_max(2 * 1024 * 1024);
  stream.handshake("127.0.0.1", "/", ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < frame_count; ++i) {
    buffer.clear();
    stream.read(buffer, ec);
    if (ec) return {};
    bytes += buffer.size();
  }
  const Pass pass = timer.done();
  stream.close(ws::close_code::normal, ec);
  return bytes == frame_count * kFrameBytes ? pass : Pass{};
}

asio::awaitable<std::size_t> bare_async_read(std::uint16_t port) {
  ws::stream<tcp::socket> stream(co_await asio::this_coro::executor);
  co_await stream.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  stream.read_message_max(2 * 1024 * 1024);
  co_await stream.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  beast::flat_buffer buffer;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < frame_count; ++i) {
    buffer.clear();
    co_await stream.async_read(buffer, asio::use_awaitable);
    bytes += buffer.size();
  }
  co_await stream.async_close(ws::close_code::normal, asio::use_awaitable);
  co_return bytes;
}

// The same with Beast's coroutine calls on an io_context of its own: the baseline.
Pass baseline_pass(std::uint16_t port) {
  const PassTimer timer;
  asio::io_context io;
  std::size_t bytes = 0;
  bool failed = false;
  asio::co_spawn(io, bare_async_read(port), [&](std::exception_ptr error, std::size_t got) {
    failed = error != nullptr;
    bytes = got;
  });
  io.run();
  const Pass pass = timer.done();
  return !failed && bytes == frame_count * kFrameBytes ? pass : Pass{};
}

// The view's loop on a runtime, each frame credited back as soon as the channel has it.
Pass view_pass(std::uint16_t port) {
  async::Runtime runtime(2, 1);
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), nullptr);
  {
    auto endpoints = state->endpoints->try_write();
    auto token = state->token->try_write();
    if (!endpoints || !token) return {};
    gateway::GatewayEndpoints origins;
    origins.api.base = "http://127.0.0.1:" + std::to_string(port);
    **endpoints = std::move(origins);
    **token = "bench";
  }
  auto registry = std::make_shared<sse::ComputerBrowserRegistry>();
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::promise<void> all_in;
  computer_browser_ws::BrowserFrameQueue::Sink sink =
      [&](computer_browser_ws::BrowserFrameItem item) {
        if (!item.raw) return true;
        bytes += item.bytes.size();
        if (++frames == frame_count) all_in.set_value();
        if (const auto ack = registry->ack("bench")) {
          ack->acknowledged.fetch_add(1, std::memory_order_acq_rel);
          ack->wake.notify_all();
        }
        return true;
      };
  computer_browser_ws::BrowserSubscribeArgs args{"agent", std::nullopt, false};
  const PassTimer timer;
  auto ended =
      asio::co_spawn(runtime.make_strand(),
                     computer_browser_ws::computer_browser_subscribe_run(
                         std::move(args), std::move(sink), state,
                         sse::BrowserSubscription(registry, "bench", "main"), async::system_clock(),
                         computer_browser_ws::BrowserSubscribePolicy{}),
                     asio::use_future);
  auto arrived = all_in.get_future();
  if (arrived.wait_for(std::chrono::minutes(5)) != std::future_status::ready) return {};
  const Pass pass = timer.done();
  registry->unsubscribe("bench");
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
  return bytes == frame_count * kFrameBytes ? pass : Pass{};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_BrowserFrames(benchmark::State& state) {
  FrameServer server;
  for (auto _ : state) {
    // Throughput ratios: the baseline's time over ours, round by round.
    tessary::bench::Ratios ratios;
    std::vector<double> baseline;
    std::vector<double> ours;
    std::vector<double> blocking;
    for (int round = 0; round < kRounds; ++round) {
      const Pass b = baseline_pass(server.port());
      const Pass o = view_pass(server.port());
      const Pass s = sync_baseline_pass(server.port());
      if (b.cpu <= 0 || o.cpu <= 0 || s.cpu <= 0) {
        state.SkipWithError("a pass failed");
        return;
      }
      baseline.push_back(b.wall);
      ours.push_back(o.wall);
      blocking.push_back(s.wall);
      ratios.add(b.cpu / o.cpu);
    }
    const double mib = static_cast<double>(frame_count * kFrameBytes) / (1024.0 * 1024.0);
    // Throughputs in wall time, on the one CPU.
    state.counters["baseline_mib_s"] = mib / median(baseline);
    state.counters["view_mib_s"] = mib / median(ours);
    // For comparison only: the same client with blocking reads.
    state.counters["blocking_mib_s"] = mib / median(blocking);
    ratios.report(state);  // goal: at least 0.8
  }
}
BENCHMARK(BM_BrowserFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tessary::bench::pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  // Our own flag is taken out before the library sees the rest.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--browser_frames=";
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const long count = std::strtol(argv[i] + kFlag.size(), nullptr, 10);
      if (count > 0) frame_count = static_cast<std::size_t>(count);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
