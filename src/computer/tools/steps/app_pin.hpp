#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// One steps call's app (the "pin" lock): the app text the call names and, once a step has
// resolved it, the process id of that app.
struct AppPin {
  explicit AppPin(std::string app_text) : app(std::move(app_text)) {}

  std::mutex mutex;
  std::string app;
  std::optional<std::uint64_t> run;
};

// Goes on without a pin. Otherwise the resolved app's id must equal the pinned text (ASCII case
// ignored) and its process id the pinned one; the first resolution pins the process id. `name`
// is the resolved app's name, for the sentences.
std::expected<void, ToolError> steps_pin_check(AppPin* pin, std::string_view name,
                                               std::string_view id, std::uint64_t run);

}  // namespace tessary::computer
