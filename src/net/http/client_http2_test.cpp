#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http/client.hpp"
#include "net/http/client_harness.hpp"
#include "support/fake_service/test_pki.hpp"

extern char** environ;

namespace tessary::net::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nghttpd on 127.0.0.1 with a generated certificate, serving one file. It speaks HTTP/2 only.
class Nghttpd {
 public:
  Nghttpd(const fs::path& program, const test::TestPki& pki) {
    std::string pattern = (fs::temp_directory_path() / "tessary-nghttpd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    fs::create_directory(dir_ / "docroot");
    std::ofstream(dir_ / "docroot" / "hello.txt") << "hello over h2";
    std::ofstream(dir_ / "key.pem") << pki.server_key_pem;
    std::ofstream(dir_ / "cert.pem") << pki.server_cert_pem;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) launch(program);
  }
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  void launch(const fs::path& program) {
    port_ = free_loopback_port();
    const std::string docroot = "--htdocs=" + (dir_ / "docroot").string();
    const std::string port = std::to_string(port_);
    const std::string key = (dir_ / "key.pem").string();
    const std::string cert = (dir_ / "cert.pem").string();
    const char* argv[] = {program.c_str(), "--address=127.0.0.1", docroot.c_str(), port.c_str(),
                          key.c_str(),     cert.c_str(),          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    for (int i = 0; i < 100; ++i) {
      if (accepts_connections(port_)) {
        pid_ = pid;
        return;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited: the port was taken
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HttpVersionNegotiation, RequestProfileSpeaksHttp2AndStreamProfileStaysOnHttp11) {
  const auto program = find_program("nghttpd");
  if (!program) GTEST_SKIP() << "nghttpd is not installed (Debian package nghttp2-server)";
  const auto pki = test::make_test_pki();
  ASSERT_TRUE(pki.has_value()) << pki.error();
  Nghttpd server(*program, *pki);
  ASSERT_TRUE(server.running());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/hello.txt";

  ClientHarness harness;
  Client& request_client = harness.client(request_client_profile(), {.ca_pem = pki->ca_cert_pem});
  auto fetch = [&](Client& client) -> boost::asio::awaitable<std::optional<HttpVersion>> {
    Request request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::nullopt;
    auto body = co_await response->read_all(1 << 20);
    if (!body || *body != "hello over h2") co_return HttpVersion::kUnknown;
    co_return response->version();
  };
  EXPECT_EQ(harness.run(fetch(request_client)), HttpVersion::kHttp2);

  // nghttpd closes connections that do not offer h2, so the stream profile gets no HTTP/2
  // answer: either an error or (were the server lenient) HTTP/1.1.
  Client& stream_client = harness.client(stream_client_profile(), {.ca_pem = pki->ca_cert_pem});
  const auto stream_version = harness.run(fetch(stream_client));
  EXPECT_NE(stream_version, HttpVersion::kHttp2);
  EXPECT_NE(stream_version, HttpVersion::kUnknown);
}

}  // namespace
}  // namespace tessary::net::http
