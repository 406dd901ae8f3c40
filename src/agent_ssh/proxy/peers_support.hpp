/*
 * Starts the real programs that proxy tests and benchmarks run against, and ties each to the
 * lifetime of an object. The bridge and the sshd both follow one path: write a configuration into
 * a folder, start the child, then poll until it is ready or a deadline passes. They report failure
 * differently: a Bridge is always constructed and must be asked with started(), while LocalSshd
 * and ThrowAwayUser come from factories that return an error text. For a login, the public key has
 * to be authorized first and the home folder handed to the user once its files are written.
 */
#pragma once

// Test and benchmark support, without GoogleTest: the Node WebSocket bridge
// (tests/peers/node/ws_bridge.mjs), a local sshd and a throw-away user whose passwd home is a
// test folder (OpenSSH expands "~" from it). Both need root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary::agent_ssh::peers {

// ProxyFixture has its test certificate made for this name, so url() must use it too or the TLS
// host name check would fail.
inline constexpr std::string_view kServiceHost = "api.tessary.app";

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Binds to port 0, left so by the zeroed address, which makes the kernel choose an unused port;
// getsockname then reads the choice back. The socket is closed before the return, so nothing
// reserves the port and the caller should bind it soon.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The bridge with one configuration (see the script for its modes), until destroyed.
class Bridge {
 public:
  // Takes the configuration by value and sets "log" and "portFile" itself, so entries of those
  // names from the caller are replaced. Returns once the port file has been read or after 20
  // seconds, in both cases without an error.
  Bridge(const std::filesystem::path& folder, nlohmann::json config) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    config["log"] = (folder_ / "log").string();
    config["portFile"] = (folder_ / "port").string();
    const auto config_path = folder_ / "config.json";
    write_file(config_path, config.dump());
    // env finds node through PATH. The vector is the full argument list, so it repeats the program
    // name as its first entry.
    process_ = std::make_unique<tessary::test::RunningProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"env", "node", std::string(TESSARY_NODE_PEERS) + "/ws_bridge.mjs",
                                 config_path.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // A file that exists but is still empty counts as not ready, since it may be created before
      // the ports are written to it.
      if (auto text = tessary::test::read_file(folder_ / "port"); text && !text->empty()) {
        ports_ = nlohmann::json::parse(*text);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Port 0 stands for "not started": ports_ stays an empty object when the deadline passes, and
  // port() then falls back to 0.
  bool started() const { return port() != 0; }
  int pid() const { return process_->pid(); }
  std::uint16_t port() const { return ports_.value("tls", 0); }
  std::uint16_t plain_port() const { return ports_.value("plain", 0); }
  // The URL names the service's host, not this machine, so a client needs a redirection to the
  // local port, as the probe gets through "connectTo".
  std::string url() const {
    return "wss://" + std::string(kServiceHost) + ":" + std::to_string(port()) +
           "/v2/agents/a1/computer/ssh/connect";
  }
  // One entry per upgrade and per frame the bridge received.
  std::vector<nlohmann::json> log() const {
    // Reads the whole file again on each call, one JSON value per line, so a later call also
    // returns the newer entries. Without a log file the result is empty.
    std::vector<nlohmann::json> entries;
    std::ifstream in(folder_ / "log");
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<tessary::test::RunningProcess> process_;
  // Must start as an object: value() throws on a JSON null, which a default-constructed json would
  // be.
  nlohmann::json ports_ = nlohmann::json::object();
};

// Whether this machine can run sshd and a throw-away user.
inline bool can_run_sshd() {
  namespace fs = std::filesystem;
  return ::geteuid() == 0 && fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/ssh") &&
         fs::exists("/usr/bin/scp") && fs::exists("/usr/sbin/useradd") &&
         fs::exists("/usr/sbin/runuser");
}

// /usr/sbin/sshd -D -e on 127.0.0.1 with its own host key and authorized_keys in `dir`.
class LocalSshd {
 public:
  static std::expected<std::unique_ptr<LocalSshd>, std::string> start(
      const std::filesystem::path& dir) {
    // The constructor is private, so make_unique cannot reach it. On each early return below, the
    // unique_ptr destroys the half-built object.
    auto sshd = std::unique_ptr<LocalSshd>(new LocalSshd(dir));
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The empty -N gives a key without a passphrase, so nothing prompts. ssh-keygen asks before
    // replacing a file, so `dir` should not hold a host_key yet.
    const auto keygen = tessary::test::run_process(
        "/usr/bin/ssh-keygen",
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
    if (keygen.exit_code != 0) return std::unexpected("ssh-keygen: " + keygen.err);
    const auto line = tessary::test::read_file(dir / "host_key.pub").value_or("");
    // Cuts at the second space: "ssh-ed25519 AAAA root@box" becomes "ssh-ed25519 AAAA". The inner
    // find locates the first space and the outer one starts just after it.
    sshd->host_key_ = line.substr(0, line.find(' ', line.find(' ') + 1));
    sshd->port_ = free_port();
    // StrictModes is off because the authorized_keys file lies in a test folder whose owner and
    // modes sshd would otherwise check. That file has an absolute path, so it holds for whichever
    // user logs in.
    write_file(dir / "sshd_config",
               "Port " + std::to_string(sshd->port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                   (dir / "authorized_keys").string() +
                   "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\nPidFile " +
                   (dir / "sshd.pid").string() + "\n");
    // On Debian-like systems sshd does not start without this privilege separation folder, which
    // is normally made by the service's start script.
    std::filesystem::create_directories("/run/sshd");
    // The first argument is the full path because sshd runs itself again and insists on an
    // absolute one. -D keeps it in the foreground, so the process held here is the daemon itself.
    sshd->process_ = std::make_unique<tessary::test::RunningProcess>(
        "/usr/sbin/sshd", std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                   (dir / "sshd_config").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(sshd->port_)) {
      if (std::chrono::steady_clock::now() > deadline) return std::unexpected("sshd did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return sshd;
  }

  std::uint16_t port() const { return port_; }
  // "ssh-ed25519 <base64>", without the comment.
  const std::string& host_key() const { return host_key_; }
  // Lets the holder of this public key line log in.
  void authorize(std::string_view public_key_line) const {
    // Replaces the file, so only the key given last can log in. sshd reads it at each login and
    // needs no restart.
    write_file(dir_ / "authorized_keys", std::string(public_key_line) + "\n");
    ::chmod((dir_ / "authorized_keys").c_str(), 0644);
  }

 private:
  explicit LocalSshd(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::string host_key_;
  std::uint16_t port_ = 0;
  std::unique_ptr<tessary::test::RunningProcess> process_;
};

// A user whose passwd home is `home` (not created, not locked), removed again when destroyed.
class ThrowAwayUser {
 public:
  static std::expected<std::unique_ptr<ThrowAwayUser>, std::string> create(
      const std::filesystem::path& home) {
    // The process id separates test programs running at once and the counter separates users
    // within one, as in "tessary-t4711-0" and then "tessary-t4711-1".
    auto user = std::unique_ptr<ThrowAwayUser>(new ThrowAwayUser(
        "tessary-t" + std::to_string(::getpid()) + "-" + std::to_string(counter()++), home));
    // -M leaves the home folder to the caller. The password "*" matches no input, yet does not
    // mark the account as locked as "!" would; without PAM, sshd refuses locked accounts even with
    // a valid key.
    const auto made = tessary::test::run_process(
        "/usr/sbin/useradd",
        {"useradd", "-M", "-d", home.string(), "-p", "*", "-s", "/bin/sh", user->name_});
    if (made.exit_code != 0) return std::unexpected("useradd: " + made.err);
    // Set only after useradd succeeded, so the destructor does not delete an account that this
    // object did not create.
    user->made_ = true;
    return user;
  }
  ~ThrowAwayUser() {
    // Without -r userdel leaves the home folder in place; it belongs to the caller.
    if (made_) (void)tessary::test::run_process("/usr/sbin/userdel", {"userdel", name_});
  }

  const std::string& name() const { return name_; }
  // Hands everything in the home folder to the user.
  bool own_home() const {
    // A name followed by a bare colon also sets the group, to the user's login group. Files that
    // root writes afterwards keep root as owner, so call this after the last one.
    return tessary::test::run_process("/bin/chown", {"chown", "-R", name_ + ":", home_.string()})
               .exit_code == 0;
  }
  // `argv` as this user with `env` ("NAME=value" entries) added.
  tessary::test::ProcessResult run(const std::vector<std::string>& env,
                                   const std::vector<std::string>& argv) const {
    // env takes the NAME=value entries up to the first other word and runs the rest, so `env` must
    // come before `argv`. With {"A=1"} and {"ssh", "h"} the command is: runuser -u name -- env A=1
    // ssh h.
    std::vector<std::string> full{"runuser", "-u", name_, "--", "env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return tessary::test::run_process("/usr/sbin/runuser", full);
  }

 private:
  ThrowAwayUser(std::string name, std::filesystem::path home)
      : name_(std::move(name)), home_(std::move(home)) {}
  // A static inside an inline member function is one object for the whole program, so the numbers
  // do not repeat across source files that include this header.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  std::filesystem::path home_;
  bool made_ = false;
};

}  // namespace tessary::agent_ssh::peers
