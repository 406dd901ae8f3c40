/*
 * Tests the ownership check at two levels. The first test feeds hand-written socket tables to the
 * text-based check and compares verdicts and messages. The second runs the whole signing path
 * against a real listener of another user: the test binary starts itself again in a fresh network
 * namespace, brings the loopback up, launches the impostor and then sends a signing request. It
 * needs root and a few system tools, and is skipped where they are not available.
 */
#include "uyap/signer_owner.hpp"

#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "uyap/esign.hpp"

namespace tessary::uyap {
namespace {

using namespace std::chrono_literals;

// The check skips the first line whatever it says, but a table without one would lose its first
// row or be refused.
constexpr std::string_view kHeading4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
constexpr std::string_view kHeading6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Lays out a row as the kernel does, with the local address in field 1, the state in field 3 and
// the uid in field 7, the positions the check reads. The remaining values are fillers.
std::string row4(std::string_view local, std::string_view state, int uid) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 5000 1\n";
}
// The state is fixed to 0A, so these rows are always listeners.
std::string row6(std::string_view local, int uid) {
  return "   0: " + std::string(local) +
         " 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + " 0 5001 1\n";
}

TEST(SignerOwner, EveryListenerThatCanTakeTheConnectionMustBeThisUsersOrRoots) {
  const std::string mine = row4("0100007F:1757", "0A", 1000);
  const std::string roots = row4("00000000:1757", "0A", 0);
  const std::string others = row4("0100007F:1757", "0A", 1001);
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    bool trusted;
  } cases[] = {
      {"mine", mine, "", true},
      {"root's wildcard", roots, "", true},
      {"another user's", others, "", false},
      {"another user's beside mine", mine + others, "", false},
      {"nothing listening", row4("0100007F:1757", "01", 1001), "",
       false},  // a connection, not a listener
      {"another port", row4("0100007F:1758", "0A", 1001), "", false},
      {"another address", row4("0200007F:1757", "0A", 1001) + mine, "", true},
      {"another user's IPv6 wildcard", mine, row6("00000000000000000000000000000000:1757", 1001),
       false},
      {"another user's mapped loopback", mine, row6("0000000000000000FFFF00000100007F:1757", 1001),
       false},
      {"another user's IPv6 loopback", mine, row6("00000000000000000000000001000000:1757", 1001),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without IPv6 rows passes an empty string, not a bare heading, which is how a system
    // without the second table looks to the check.
    auto checked = signer_listener_check_tables(
        std::string(kHeading4) + c.tcp, c.tcp6.empty() ? "" : std::string(kHeading6) + c.tcp6, 5975,
        1000);
    EXPECT_EQ(checked.has_value(), c.trusted) << (checked ? "" : checked.error());
  }
  // The full text is compared because it tells the user which uid holds the port.
  EXPECT_EQ(
      signer_listener_check_tables(std::string(kHeading4) + others, "", 5975, 1000).error(),
      "the listener on 127.0.0.1:5975 belongs to uid 1001, neither this user (1000) nor root");
  EXPECT_EQ(signer_listener_check_tables(std::string(kHeading4), "", 5975, 1000).error(),
            "nothing listens on 127.0.0.1:5975");
  // Text without a newline has no heading and counts as unreadable, not as a table without
  // listeners.
  EXPECT_FALSE(signer_listener_check_tables("garbage", "", 5975, 1000).has_value());
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  // The current flags are read first so that writing them back adds IFF_UP and keeps the others;
  // if the read fails, nothing is written.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A "signer" of another user at the signer's own address, answering every connection with made-up
// signed data.
constexpr const char* kImpostor = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 5975))
s.listen()
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = c.recv(65536)
    print("received", len(data), flush=True)
    body = b'{"signedData":"forged"}'
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    c.close()
)";

// Another user holding 127.0.0.1:5975 gets no PIN: the signing answers signer_unreachable and the
// log says why. Runs itself again inside a network namespace of its own (the port is free there
// and nothing else can be disturbed), with the impostor under the "nobody" user.
TEST(SignerOwner, APinGoesToNoSignerOfAnotherUser) {
  // The variable tells the two runs apart: without it this is the outer run, which only starts the
  // inner one and judges its result. Without the marker the inner run would start yet another copy
  // of itself.
  if (std::getenv("TESSARY_SIGNER_NAMESPACE") == nullptr) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
        ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root, unshare and setpriv";
    }
    char self[PATH_MAX] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) GTEST_SKIP() << "no own path";
    const test::ProcessResult inner =
        test::run_process("/usr/bin/unshare",
                          {"unshare", "--net", "--", self,
                           "--gtest_filter=SignerOwner.APinGoesToNoSignerOfAnotherUser"},
                          {}, {{"TESSARY_SIGNER_NAMESPACE", "1"}});
    // Root inside a container may still be denied a new namespace, which says nothing about the
    // code under test.
    if (inner.exit_code != 0 && inner.err.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no network namespace here: " << inner.err;
    }
    EXPECT_EQ(inner.exit_code, 0) << inner.out << inner.err;
    // The exit code alone is not enough: a run that skipped the test, or whose filter matched
    // none, also exits with 0 but reports 0 tests passed. Renaming this test means changing the
    // filter above too.
    EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
    return;
  }

  ASSERT_TRUE(loopback_up());
  // setpriv gives up root for uid 65534 before Python starts, so the listening socket belongs to
  // neither root nor the test's user.
  test::RunningProcess impostor("/usr/bin/setpriv",
                                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "/usr/bin/python3", "-c", kImpostor});
  // Waits at most 500 times 10 ms, about five seconds, for the impostor to be listening. Signing
  // earlier would find an empty port and fail for a different reason than the one tested.
  for (int i = 0; i < 500 && impostor.output_so_far().find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(impostor.output_so_far().find("ready"), std::string::npos);

  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tessary/esign_forward","params":{"op":"sign","body":)"
      R"({"certificateId":"c1","content":")" +
      std::string(kLoginSentence) + R"(","password":"4321"}}})";
  UyapState state;
  // Installed before the signing so that the refusal's log line is caught.
  test::LogCapture capture({std::string(kEsignLogTarget)});
  async::Runtime runtime{2, 1};
  auto reply = runtime.block_on(
      [](std::string body,
         UyapState& state) -> boost::asio::awaitable<std::optional<BuiltinMcpReply>> {
        const EsignTransport transport = local_signer_transport();
        co_return co_await esign_forward(body, state, transport);
      }(request, state));
  runtime.stop();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            R"({"error":{"code":-32000,"message":"signer_unreachable"},"id":1,"jsonrpc":"2.0"})");
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("uyap_esign signer not trusted with the PIN: the listener on "
                          "127.0.0.1:5975 belongs to uid 65534"),
            std::string::npos)
      << lines[0];
  // The impostor prints "received" for any connection, even one that closes without sending data,
  // so the absence of the word shows that no connection was made at all. The pause gives a late
  // line time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(impostor.output_so_far().find("received"), std::string::npos);
  // The forged answer did not pass for a signing: the attempt still counts.
  EXPECT_EQ(state.gate.sign_attempts, 1u);
}

}  // namespace
}  // namespace tessary::uyap
