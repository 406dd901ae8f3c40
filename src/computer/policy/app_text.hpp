#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "computer/app_verdict.hpp"
#include "computer/gate_reason.hpp"

namespace tessary::computer {

// A short name for an app: the last non-empty part of `path` after "/" or "\", without a final
// ".exe" or ".app" (either in any case; the rest keeps its case); `id` when the path has no
// such part or the part is only that ending.
std::string app_display_name(std::string_view id, std::string_view path);

// The verdict on an app known only by a text (an app id, never a name): computer-off,
// protected, allowed by an entry of the same id (ASCII case ignored; the entry's path is not
// looked at), else the any-app rule. Never unidentified.
std::expected<void, GateReason> app_text_verdict(bool windows, const AppPermission& permission,
                                                 std::string_view text);

}  // namespace tessary::computer
