#include "computer/look/computer_desktop.hpp"

#include <mutex>

#include "computer/computer_state.hpp"

namespace tessary::computer {

std::shared_ptr<ComputerDesktop> computer_desktop_stand_ins() {
  return std::make_shared<ComputerDesktop>(nullptr, std::make_shared<platform::NoMonitors>());
}

std::shared_ptr<ComputerDesktop> computer_desktop(ComputerState& state) {
  // The lock is held through the check and the fill, so concurrent first callers share one
  // desktop. The returned pointer keeps that desktop alive even if another replaces it.
  const auto desktop = state.desktop.lock();
  if (!*desktop) *desktop = computer_desktop_stand_ins();
  return *desktop;
}

void computer_desktop_set(ComputerState& state, std::shared_ptr<ComputerDesktop> desktop) {
  *state.desktop.lock() = std::move(desktop);
}

}  // namespace tessary::computer
