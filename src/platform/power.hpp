#pragma once

namespace tessary::platform {

// Keeps the system from sleeping while work that must not be interrupted runs. Calls come in
// pairs from one thread: begin, then end; the display may still turn off in between.
class PowerPort {
 public:
  virtual ~PowerPort() = default;
  virtual void keep_awake_begin() = 0;
  virtual void keep_awake_end() = 0;
};

}  // namespace tessary::platform
