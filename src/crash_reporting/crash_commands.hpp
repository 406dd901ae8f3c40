#pragma once

#include <optional>
#include <string>

#include "shell/command_result.hpp"
#include "shell/webview.hpp"

namespace tessary::crash_reporting {

// Offers the candidate as the process's device id (the first offer wins), answers the kept id
// as given, and makes its UUID form the crash-report device id when it is well formed.
shell::Outcome device_id_elect(std::string candidate);

// {"os","osVersion","arch","webviewVersion","deviceId"}, in this order.
shell::Outcome diagnostics_identity();

// From the window "main" only: the signed-in person's id for crash reports, or none for a
// missing, null or malformed id. Calls from other windows change nothing.
shell::Outcome sentry_identify(std::optional<std::string> human_id, shell::Webview webview);

}  // namespace tessary::crash_reporting
