#pragma once

#include <memory>

#include "computer/look/look_port.hpp"
#include "computer/look/look_reader.hpp"
#include "platform/monitors.hpp"

namespace tessary::computer {

class ComputerState;

// What the computer tools read of the desktop outside the helper: its accessibility tree and
// its monitors.
class ComputerDesktop {
 public:
  ComputerDesktop(std::shared_ptr<LookPlatform> looks, std::shared_ptr<platform::Monitors> monitors)
      : reader_(std::move(looks)), monitors_(std::move(monitors)) {}

  LookReader& reader() { return reader_; }
  platform::Monitors& monitors() { return *monitors_; }

 private:
  LookReader reader_;
  std::shared_ptr<platform::Monitors> monitors_;
};

// This platform's stand-ins: no accessibility source (every look is Unavailable) and no
// monitors.
std::shared_ptr<ComputerDesktop> computer_desktop_stand_ins();

// The state's desktop; the stand-ins until one is set.
std::shared_ptr<ComputerDesktop> computer_desktop(ComputerState& state);
// Replaces the state's desktop; null restores the stand-ins.
void computer_desktop_set(ComputerState& state, std::shared_ptr<ComputerDesktop> desktop);

}  // namespace tessary::computer
