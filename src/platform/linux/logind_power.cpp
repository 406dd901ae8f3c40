/*
 * Takes and drops sleep inhibitor locks, kept as a stack of descriptors. Each begin asks logind
 * over the bus and pushes the outcome, even a failed one, and each end pops the last entry, so
 * begins and ends stay paired. The mutex guards only the stack, not the bus call.
 */
#include "platform/linux/logind_power.hpp"

#include <utility>

#include "base/log.hpp"

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::power";

}  // namespace

LogindPower::LogindPower(std::shared_ptr<bus::DesktopBus> system_bus, std::string who,
                         std::string why, std::chrono::milliseconds limit)
    : bus_(std::move(system_bus)), who_(std::move(who)), why_(std::move(why)), limit_(limit) {}

void LogindPower::keep_awake_begin() {
  UniqueFd lock;
  bus::Reply reply = bus_->call(
      {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
       "Inhibit"},
      {bus::string("sleep"), bus::string(who_), bus::string(why_), bus::string("block")}, limit_);
  if (!reply) {
    log::warn(kTarget, "logind gave no sleep inhibitor; the system may sleep during the work: {}",
              reply.error().text());
  } else if (reply->empty() || reply->front().type != 'h' || !reply->front().fd) {
    log::warn(kTarget, "logind answered the inhibitor request without a lock");
  } else {
    // The reply's value shares the descriptor; this lock is its one owner from here.
    lock = UniqueFd(reply->front().fd->release());
  }
  // Locked only after the bus call, so a slow logind cannot hold up held() or an end on another
  // thread.
  const std::lock_guard guard(mutex_);
  locks_.push_back(std::move(lock));
}

void LogindPower::keep_awake_end() {
  // Declared outside the locked block so that the descriptor closes after the mutex is free again.
  UniqueFd released;
  {
    const std::lock_guard guard(mutex_);
    if (locks_.empty()) return;
    released = std::move(locks_.back());
    locks_.pop_back();
  }
  // Closing the descriptor is what releases the lock.
}

std::size_t LogindPower::held() const {
  const std::lock_guard guard(mutex_);
  std::size_t count = 0;
  for (const UniqueFd& lock : locks_) count += lock.get() >= 0 ? 1 : 0;
  return count;
}

}  // namespace tessary::platform
