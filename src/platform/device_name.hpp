#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// The machine's name: the environment variable COMPUTERNAME, on every platform (Linux sets none
// of its own, so there the name is whatever the session's environment gives, usually none). None
// when it is not set or not UTF-8; there is no fallback to the host name.
std::optional<std::string> device_name();
// The same rule over a given value of the variable.
std::optional<std::string> device_name_of(std::optional<std::string_view> computer_name);

// Keeps letters and digits of any script, space, apostrophe, '-' and '_', stops after 24 kept
// characters and trims spaces at both ends. `name` is valid UTF-8; the result may be empty.
std::string device_label_clean(std::string_view name);

// The cleaned name, or none when the name is missing or cleans to nothing.
std::optional<std::string> device_display_name_of(const std::optional<std::string>& name);
// device_display_name_of(device_name()), worked out on the first call and kept for the process.
std::optional<std::string> device_display_name();

}  // namespace tessary::platform
