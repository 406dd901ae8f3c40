// Relay sessions over the program's WebSocket client against an independent relay peer.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "base/zeroize.hpp"
#include "local_mcp/relay/connection.hpp"
#include "local_mcp/relay/relay_test_support.hpp"
#include "local_mcp/relay/session.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"
#include "uyap/esign.hpp"

namespace tessary::local_mcp::relay {
namespace {

using End = RelaySessionEnd;

// Runs the program's relay session against a peer in a separate Node process. The two sides share
// only files in the test directory: the config going in, and the port and the log coming out.
class RelayPeerTest : public testing::RelayFixture {
 protected:
  // Assigns through the pointer, so the shared services object stays the same and gets the
  // program's default parts. The signing test later replaces just its esign member.
  RelayPeerTest() {
    *services_ = relay_services_default(*state_, std::make_shared<uyap::UyapState>());
  }

  // Starts the peer in `mode`, runs one session against it and returns how it ended. `ready`
  // runs once the peer listens.
  End session_with(json::Value config, const std::function<void()>& ready = {}) {
    const std::filesystem::path port_file = dir_ / "port";
    log_file_ = dir_ / "peer.log";
    config["portFile"] = port_file.string();
    config["log"] = log_file_.string();
    {
      // The inner scope closes the stream, so the config is fully written before the peer starts
      // and reads it.
      std::ofstream out(dir_ / "config.json");
      out << config.dump();
    }
    test::RunningProcess peer("/usr/bin/node",
                              {"node", std::string(TESSARY_NODE_PEERS) + "/relay_peer.mjs",
                               (dir_ / "config.json").string()});
    // The peer's port is known only from this file, so the address cannot be built until it
    // appears.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(port_file); }));
    const std::string port = test::read_file(port_file).value_or("");
    // Runs before the client connects, which lets a test change the services while no session is
    // using them.
    if (ready) ready();
    End end = runtime_.block_on([](std::shared_ptr<const RelayServices> services,
                                   RelayTaskContext& context,
                                   std::string url) -> boost::asio::awaitable<End> {
      net::websocket::ConnectOptions options;
      options.timeout = kConnectLimit;
      options.message_limit = kMessageLimit;
      // In the signing test the PIN arrives over this socket, and memory is searched for copies of
      // it afterwards.
      options.wipe_reads = true;
      auto socket = co_await services->connect(url, options);
      // A failed connection becomes an end of its own kind of text, so the caller's comparison
      // shows the cause.
      if (!socket) co_return End{End::Kind::kEnded, "connect: " + socket.error().message};
      co_return co_await relay_session(services, **socket, context, "dev-1");
    }(services_, context_,
                                                    "ws://127.0.0.1:" + port +
                                                        "/relay/connect?org=org-1&device=dev-1&"
                                                        "ticket=tk#frag"));
    // Waits until the peer has exited, so that peer_log reads a finished log.
    peer.wait();
    return end;
  }
  std::vector<json::Value> peer_log() {
    std::vector<json::Value> entries;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      // The log has one JSON value to a line; a line that does not parse is left out.
      if (auto entry = json::parse(line)) entries.push_back(std::move(*entry));
    }
    return entries;
  }

  // Set by session_with, so peer_log has something to read only after a session has run.
  std::filesystem::path log_file_;
};

TEST_F(RelayPeerTest, TheUpgradeCarriesOnlyTheAddressAndTheHelloComesFirst) {
  EXPECT_EQ(session_with(json::Value{{"mode", "close"}, {"code", 1000}, {"reason", "bye"}}),
            (End{End::Kind::kEnded, "close 1000: bye"}));
  const auto log = peer_log();
  // The entries are indexed below, so a short log must stop the test here. Entry 0 is the upgrade
  // request and entry 1 the first message.
  ASSERT_GE(log.size(), 2u);
  // The address given to the client ends in "#frag"; the fragment must not reach the server.
  EXPECT_EQ(log[0]["url"], "/relay/connect?org=org-1&device=dev-1&ticket=tk");
  for (const char* header : {"authorization", "sec-websocket-protocol", "cookie"}) {
    EXPECT_FALSE(log[0]["headers"].contains(header)) << header;
  }
  EXPECT_EQ(log[1]["message"], R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[],)"
                               R"("app":{"version":"0.1.674"}})");
}

TEST_F(RelayPeerTest, CloseCode4002Reconnects) {
  // The code decides the kind: 4002 gives kReconnecting, where 1000 in the test above gives
  // kEnded. The text has the same form for both.
  EXPECT_EQ(session_with(json::Value{{"mode", "close"}, {"code", 4002}, {"reason", "rebalance"}}),
            (End{End::Kind::kReconnecting, "close 4002: rebalance"}));
}

TEST_F(RelayPeerTest, AMessageOverTheLimitIsASocketError) {
  // The size is 2^20 + 1 bytes, which the test counts on being above kMessageLimit.
  End end = session_with(json::Value{{"mode", "big"}, {"size", 1'048'577}});
  EXPECT_EQ(end.kind, End::Kind::kEnded);
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the rest
  // of the text is left open.
  EXPECT_EQ(end.text.rfind("socket error: ", 0), 0u) << end.text;
}

TEST_F(RelayPeerTest, PingsOfThePeerAreAnswered) {
  EXPECT_EQ(session_with(json::Value{{"mode", "ping"}, {"payload", "p1"}}),
            (End{End::Kind::kEnded, "close 1000: done"}));
  bool ponged = false;
  // Goes through the whole log, since the pong may stand anywhere in it. contains() comes first,
  // so entries of other kinds are not indexed.
  for (const json::Value& entry : peer_log())
    ponged |= entry.contains("pong") && entry["pong"] == "p1";
  EXPECT_TRUE(ponged);
}

// Reads a small file with plain system calls into `out`, so that no stream buffer keeps a copy.
std::size_t read_small(const std::filesystem::path& path, char* out, std::size_t room) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::read(fd, out, room);
  ::close(fd);
  // A failed read and an empty file both give 0. No terminating null is added, so callers must
  // keep to the returned size.
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

struct Needle {
  std::string_view name;
  std::string_view bytes;  // lives in the test's own buffer, which the scan skips
};

// Places in the process's writable memory that hold one of the needles, other than the needles'
// own buffers: "name at address" each.
std::vector<std::string> memory_holding(const std::vector<Needle>& needles) {
  constexpr std::size_t kChunk = 1 << 20;
  // The scratch buffer is a mapping of its own, so its address range is known and the scan can
  // pass over it.
  void* scratch =
      ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (scratch == MAP_FAILED) return {"no scratch"};
  auto* chunk = static_cast<char*>(scratch);
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  {
    char maps[1 << 16];
    const std::size_t size = read_small("/proc/self/maps", maps, sizeof maps);
    std::string_view text(maps, size);
    for (std::size_t at = 0; at < text.size();) {
      // A last line without a newline gives npos, which min turns into the end of the text; the
      // loop then stops.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      std::uintptr_t low = 0, high = 0;
      char perms[5] = {};
      // sscanf needs a terminated string, which a view into the buffer is not, hence the copy. Two
      // 64-bit addresses in hex and the permissions take at most 38 characters, so 64 are enough;
      // %4s and its null fill perms exactly.
      if (std::sscanf(std::string(line.substr(0, 64)).c_str(), "%lx-%lx %4s", &low, &high, perms) !=
          3) {
        continue;
      }
      // A writable mapping of a tebibyte and more is a sanitizer's shadow memory, reserved
      // whole and mostly never touched: reading it would take hours, and it holds no bytes of
      // the program's own.
      constexpr std::uintptr_t kShadowSize = std::uintptr_t{1} << 40;
      if (perms[0] == 'r' && perms[1] == 'w' && high - low < kShadowSize) {
        regions.emplace_back(low, high);
      }
    }
  }
  std::vector<std::string> found;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  for (const auto& [low, high] : regions) {
    // Steps are 256 bytes shorter than a chunk, so neighbouring reads overlap. A needle of up to
    // 256 bytes that crosses the end of one chunk is found whole in the next.
    for (std::uintptr_t at = low; at < high; at += kChunk - 256) {
      // A read that starts inside the scratch mapping would only copy the buffer onto itself.
      if (at >= reinterpret_cast<std::uintptr_t>(chunk) &&
          at < reinterpret_cast<std::uintptr_t>(chunk) + kChunk) {
        continue;
      }
      const std::size_t want = std::min<std::uintptr_t>(kChunk, high - at);
      std::memset(chunk, 0, kChunk);
      const ssize_t got = ::pread(mem, chunk, want, static_cast<off_t>(at));
      // A range that cannot be read is given up here, and the scan goes on with the next region.
      if (got <= 0) break;
      for (const Needle& needle : needles) {
        const char* from = chunk;
        const char* stop = chunk + got;
        while (const void* hit =
                   ::memmem(from, stop - from, needle.bytes.data(), needle.bytes.size())) {
          // Turns the position in the scratch copy back into the address in the process where the
          // bytes were read.
          const std::uintptr_t address = at + (static_cast<const char*>(hit) - chunk);
          bool needles_own = false;
          for (const Needle& other : needles) {
            const auto start = reinterpret_cast<std::uintptr_t>(other.bytes.data());
            // A hit counts as the needles' own when it starts inside one of their buffers: for 12
            // bytes at 0x1000, that is 0x1000 to 0x100b.
            needles_own |= address >= start && address < start + other.bytes.size();
          }
          if (!needles_own) found.push_back(fmt::format("{} at {:#x}", needle.name, address));
          // Moving on by one byte and not by the needle's length also finds hits that overlap.
          from = static_cast<const char*>(hit) + 1;
        }
      }
      // A short read has reached the region's end. With 100 bytes less than a chunk left, the step
      // would still land before the end and search the last 156 bytes again.
      if (want < kChunk) break;
    }
  }
  ::close(mem);
  ::munmap(scratch, kChunk);
  return found;
}

// After a signing relayed from an independent relay to an independent signer, no copy of the
// PIN (in the request as decoded, the signer's body, the HTTP client's buffers) is left in the
// process.
TEST_F(RelayPeerTest, ASigningLeavesNoCopyOfThePinInMemory) {
  set_records({testing::uyap_record()});
  // The config carries paths for the PIN and the body and not their contents, so the test itself
  // brings no copy into the process before the session.
  json::Value config{{"mode", "sign"},
                     {"connectionId", "c_u"},
                     {"loginSentence", std::string(uyap::kLoginSentence)},
                     {"signerPortFile", (dir_ / "signer-port").string()},
                     {"pinFile", (dir_ / "pin").string()},
                     {"bodyFile", (dir_ / "body").string()}};
  EXPECT_EQ(
      session_with(std::move(config),
                   [&] {
                     // ASSERT returns from this lambda only; the session would still run, with the
                     // default signer transport.
                     ASSERT_TRUE(testing::eventually(
                         [&] { return std::filesystem::exists(dir_ / "signer-port"); }));
                     services_->esign = uyap::local_signer_transport(
                         "http://127.0.0.1:" + test::read_file(dir_ / "signer-port").value_or(""));
                   }),
      (End{End::Kind::kEnded, "close 1000: done"}));
  bool answered = false;
  for (const json::Value& entry : peer_log()) {
    answered |= entry.contains("message") && entry["message"].get<std::string>().find(
                                                 R"("type":"http_end")") != std::string::npos;
  }
  // Without a finished answer the signing may never have happened, and finding no PIN in memory
  // would then prove nothing.
  ASSERT_TRUE(answered);
  {
    // The gate is read under its mutex, and the block releases the lock before the wait below.
    std::lock_guard lock(services_->uyap->gate_mutex);
    EXPECT_EQ(services_->uyap->gate.sign_attempts, 0u);  // the signer's data came back
  }
  // Let the forward task and the signer's client finish going.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  char pin[64];
  char body[2048];
  const std::size_t pin_size = read_small(dir_ / "pin", pin, sizeof pin);
  const std::size_t body_size = read_small(dir_ / "body", body, sizeof body);
  // The length matters to the search: memmem finds an empty needle at every position, and a very
  // short one would turn up by chance.
  ASSERT_GT(pin_size, 8u);
  ASSERT_GT(body_size, 100u);
  // The view points into pin itself, which is how the scan knows to leave out this one expected
  // copy.
  const std::vector<std::string> found = memory_holding({{"PIN", std::string_view(pin, pin_size)}});
  // EXPECT and not ASSERT, so the buffers below are wiped even when a copy was found.
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "; "));
  secure_zero(pin, sizeof pin);
  secure_zero(body, sizeof body);
}

}  // namespace
}  // namespace tessary::local_mcp::relay
