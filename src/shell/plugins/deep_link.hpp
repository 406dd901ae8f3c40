#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_paths.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"

namespace tessary::shell::plugins {

inline constexpr std::string_view kDeepLinkPluginName = "deep-link";

// Answers "get_current": [url] for the current deep link, null before the first. `launch_args`
// (this launch's command line, the program first) may hold the link that started this copy.
Plugin deep_link_plugin(std::vector<std::string> launch_args = {});

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// A later launch's command line (the program first): exactly one argument that parses as a URL
// of one of the configured schemes becomes the current deep link and is emitted to the pages as
// "deep-link://new-url" with [url]. Anything else does nothing. Main loop.
void deep_link_handle_args(const App& app, const std::vector<std::string>& args);
// The link of a later launch's command line (the program first): its one argument as text (bytes
// that are not UTF-8 read as U+FFFD, as every argument's text does) when that parses as a URL of
// one of `schemes`; none otherwise.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args,
                                        std::span<const std::string> schemes);
// The payload of kNewUrlEvent for `url`: [url].
std::string deep_link_new_url_payload(std::string_view url);
// Makes the link of a command line (as deep_link_handle_args reads it) the current deep link,
// without telling the pages; false when the command line holds none.
bool deep_link_take_launch_link(const Context& context, const std::vector<std::string>& args);
// The current deep link; none before the first.
std::optional<std::string> deep_link_current();

// The schemes of the context's "deep-link" settings ({"desktop":{"schemes":[...]}}); none when
// the settings are missing or hold no list of texts.
std::vector<std::string> deep_link_schemes(const Context& context);

// An executable's path as one Exec argument of a desktop entry: in double quotes with '"', '`',
// '$' and '\' escaped, '%' doubled, then the string escapes of the entry file applied.
std::string desktop_exec_argument(std::string_view path);

// "<identifier>-deep-link.desktop": an application entry that opens links of the schemes with
// the executable.
std::string deep_link_desktop_file_name(std::string_view identifier);
std::string deep_link_desktop_entry(std::string_view name, std::string_view executable,
                                    std::span<const std::string> schemes);

// mimeapps.list text with "x-scheme-handler/<scheme>=<desktop file>" as the default of every
// scheme under "[Default Applications]" (the group is added when missing); every other line is
// kept as it was.
std::string mimeapps_with_defaults(std::string_view existing, std::span<const std::string> schemes,
                                   std::string_view desktop_file);

// Makes the executable the current user's handler of the schemes: writes the desktop entry into
// $XDG_DATA_HOME/applications and the defaults into $XDG_CONFIG_HOME/mimeapps.list, each by
// replacing the file whole. Runs no other program.
std::expected<void, std::string> deep_link_register(std::string_view identifier,
                                                    std::string_view name,
                                                    std::span<const std::string> schemes,
                                                    const std::filesystem::path& executable,
                                                    const EnvLookup& env);

// deep_link_register for this application's identifier, product name and schemes and the running
// executable (/proc/self/exe).
std::expected<void, std::string> deep_link_register_all(const Context& context);

}  // namespace tessary::shell::plugins
