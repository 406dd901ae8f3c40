#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "computer/runner.hpp"

namespace tessary::computer {

inline constexpr std::chrono::seconds kRunLimit{45};

// "agent-desktop.exe" beside the canonical path of the running executable, or none.
std::optional<std::filesystem::path> agent_desktop_path();

// The helper home inside `app_data_dir`.
std::filesystem::path computer_use_data_dir(const std::filesystem::path& app_data_dir);

// Reaps child process `pid` on a detached thread of its own, so no caller blocks on it.
void helper_reap_detached(int pid);

// Starts the helper at `helper` with every stream on the null device and leaves it running; one
// detached thread waits for it to end. Whether it was started (false without an existing file).
bool agent_desktop_run(const std::optional<std::filesystem::path>& helper,
                       const std::filesystem::path& home, const std::optional<std::string>& session,
                       std::span<const std::string> args);

// Runs one helper command and reads its answer.
class DesktopRunner {
 public:
  virtual ~DesktopRunner() = default;
  // `args` is borrowed for the call. Never fails: every failure is in the outcome.
  virtual boost::asio::awaitable<RunOutcome> run(const std::optional<std::string>& session,
                                                 std::span<const std::string> args) = 0;
};

// The helper process runner. A run that times out or whose coroutine is destroyed kills the
// helper's process group; the helper is reaped on a detached thread, never on a worker.
class HelperDesktopRunner final : public DesktopRunner {
 public:
  // `clock` must outlive the runner; the system clock when none is given.
  explicit HelperDesktopRunner(std::filesystem::path home,
                               std::optional<std::filesystem::path> helper = agent_desktop_path(),
                               async::Clock::Duration limit = kRunLimit,
                               std::size_t cap = kAnswerCap, async::Clock* clock = nullptr);

  boost::asio::awaitable<RunOutcome> run(const std::optional<std::string>& session,
                                         std::span<const std::string> args) override;

  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::optional<std::filesystem::path> helper_;
  async::Clock::Duration limit_;
  std::size_t cap_;
  async::Clock* clock_;
};

}  // namespace tessary::computer
