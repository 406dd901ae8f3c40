#include "computer/look/computer_desktop.hpp"

#include <mutex>

#include "computer/computer_state.hpp"

namespace tessary::computer {

std::shared_ptr<ComputerDesktop> computer_desktop_stand_ins() {
  return std::make_shared<ComputerDesktop>(nullptr, std::make_shared<platform::NoMonitors>());
}

std::shared_ptr<ComputerDesktop> computer_desktop(ComputerState& state) {
  std::lock_guard lock(state.desktop_mutex);
  if (!state.desktop) state.desktop = computer_desktop_stand_ins();
  return state.desktop;
}

void computer_desktop_set(ComputerState& state, std::shared_ptr<ComputerDesktop> desktop) {
  std::lock_guard lock(state.desktop_mutex);
  state.desktop = std::move(desktop);
}

}  // namespace tessary::computer
