#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// The machine's name: COMPUTERNAME when set, otherwise the host name (where that variable is
// normally unset, the host name is the machine's name). None when neither is there or the one
// chosen is not UTF-8.
std::optional<std::string> device_name();
// The same rule over given values, for callers that already hold them.
std::optional<std::string> device_name_choose(std::optional<std::string_view> computer_name,
                                              std::optional<std::string_view> host_name);

// Keeps letters and digits of any script, space, apostrophe, '-' and '_', stops after 24 kept
// characters and trims spaces at both ends. `name` is valid UTF-8; the result may be empty.
std::string device_label_clean(std::string_view name);

// The cleaned name, or none when the name is missing or cleans to nothing.
std::optional<std::string> device_display_name_of(const std::optional<std::string>& name);
// device_display_name_of(device_name()), worked out on the first call and kept for the process.
std::optional<std::string> device_display_name();

}  // namespace tessary::platform
