#pragma once

// Test-only: a message bus of the test's own (dbus-daemon on a socket in a temporary folder,
// nothing activatable) and the fake desktop services on it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tessary::test {

class PrivateBus {
 public:
  // Starts the daemon; `available()` is false when dbus-daemon is missing or does not start.
  PrivateBus();
  ~PrivateBus();

  bool available() const { return daemon_ != nullptr; }
  // "unix:path=..."
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<RunningProcess> daemon_;
};

// tests/peers/python/fake_desktop_bus.py on a bus, with its JSON configuration.
class FakeDesktopServices {
 public:
  // Waits (up to 10 s) for the fake to own its names; `ready()` tells whether it did.
  FakeDesktopServices(const std::string& address, const std::string& config_json);
  bool ready() const { return ready_; }
  // The JSON lines the fake printed so far.
  std::vector<std::string> lines() const;
  // Waits up to `limit` for a line that contains `needle`; the line, or none.
  std::optional<std::string> wait_for(
      const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  RunningProcess process_;
  bool ready_ = false;
};

}  // namespace tessary::test
