/*
 * Keeps one steps call within a single app and process: the id is compared with the pinned text
 * before the process id is compared or stored.
 */
#include "computer/tools/steps/app_pin.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace tessary::computer {

std::expected<void, ToolError> steps_pin_check(AppPin* pin, std::string_view name,
                                               std::string_view id, std::uint64_t run) {
  if (pin == nullptr) return {};
  // Held from comparison to store, so two steps cannot both find no process id.
  std::lock_guard lock(pin->mutex);
  if (!text::ascii_iequal(id, pin->app)) {
    return std::unexpected(ToolError::invalid(fmt::format(
        "This step would reach {}, not {}: one steps call acts in one app.", name, pin->app)));
  }
  if (pin->run && *pin->run != run) {
    return std::unexpected(ToolError::invalid(
        fmt::format("{} restarted during this steps call. Read the state before going on.", name)));
  }
  pin->run = run;
  return {};
}

}  // namespace tessary::computer
