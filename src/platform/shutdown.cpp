/*
 * Asks systemd's manager for its state over a system bus connection opened for each call.
 */
#include "platform/shutdown.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string_view>

namespace tessary::platform {

bool is_shutting_down() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  char* state = nullptr;
  const int rc = sd_bus_get_property_string(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "SystemState", nullptr, &state);
  // Compared before the free below, since the view points into `state`; a failed query counts as
  // not stopping.
  const bool stopping = rc >= 0 && state != nullptr && std::string_view(state) == "stopping";
  std::free(state);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

}  // namespace tessary::platform
