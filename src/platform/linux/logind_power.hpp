#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/linux/desktop_bus.hpp"
#include "platform/power.hpp"

namespace tessary::platform {

// Keeps the system from sleeping with a logind inhibitor lock ("sleep", mode "block") on the
// system bus: each begin takes a lock, each end closes the newest one, so a lock is held exactly
// from a begin to its end. A begin waits at most `limit` for logind; when logind is absent,
// refuses or does not answer, that is logged and the work goes on without a lock.
class LogindPower final : public PowerPort {
 public:
  LogindPower(std::shared_ptr<bus::DesktopBus> system_bus, std::string who, std::string why,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Releases any lock still held.
  ~LogindPower() override = default;

  void keep_awake_begin() override;
  void keep_awake_end() override;

  // Locks held now (a failed begin holds none but still pairs with its end).
  std::size_t held() const;

 private:
  std::shared_ptr<bus::DesktopBus> bus_;
  std::string who_;
  std::string why_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::vector<UniqueFd> locks_;  // one per begin not yet ended; -1 where the begin got none
};

}  // namespace tessary::platform
