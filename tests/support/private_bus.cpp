/*
 * Starts a dbus-daemon on a socket in a temporary folder and runs a Python script that plays
 * desktop services on a bus. Neither start is taken on trust: the daemon counts as up once its
 * socket accepts a connection, the script once it prints a ready line. Both waits poll with a time
 * limit, and failure shows through available() and ready() rather than an exception from this
 * code.
 */
#include "support/private_bus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/source_paths.hpp"

namespace tessary::test {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// True once something listens on the Unix socket at `path` (the file appears at bind, a moment
// before the daemon listens).
bool listening(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// address_ and daemon_ are set only at the end, so after an early return the address is empty and
// available() is false.
PrivateBus::PrivateBus() {
  if (::access(kDaemon, X_OK) != 0) return;
  const std::filesystem::path socket = dir_.path() / "bus";
  const std::filesystem::path config = dir_.path() / "bus.conf";
  // The stream is a temporary, closed at the end of this statement, so the configuration is fully
  // written before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays the very process started here instead of leaving a detached
  // child behind.
  auto daemon = std::make_unique<RunningProcess>(
      kDaemon, std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(),
                                        "--nofork", "--nopidfile"});
  // At most 200 sleeps of 25 ms, about 5 seconds in all.
  for (int i = 0; i < 200 && !listening(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!listening(socket)) return;
  address_ = "unix:path=" + socket.string();
  daemon_ = std::move(daemon);
}

// Members go in reverse order of declaration: daemon_ first, then the folder that holds its
// socket.
PrivateBus::~PrivateBus() = default;

FakeDesktopServices::FakeDesktopServices(const std::string& address, const std::string& config_json)
    : process_(kPython, {"python3", source_dir() + "/tests/peers/python/fake_desktop_bus.py",
                         address, config_json}) {
  ready_ = wait_for("\"ready\"").has_value();
}

std::vector<std::string> FakeDesktopServices::lines() const {
  return split_lines(process_.output_so_far());
}

// Each round searches the output from its beginning, so a line printed before the call also counts
// and the earliest match wins. The clock is checked after the search, so even a zero limit looks
// once.
std::optional<std::string> FakeDesktopServices::wait_for(const std::string& needle,
                                                         std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const std::string& line : lines()) {
      if (line.find(needle) != std::string::npos) return line;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tessary::test
