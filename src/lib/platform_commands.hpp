#pragma once

#include "lib/command.hpp"

namespace tessary::lib {

// Queries about the platform and the build. They never fail and never wait.
Outcome host_os();
Outcome display_prefs();
Outcome updater_is_enabled();
Outcome deep_link_scheme(shell::App app);
// True exactly when this call's payload arrived as raw bytes.
Outcome ipc_raw_body_probe(args::Request request);

// The deep-link scheme of a build with this application identifier.
std::string_view deep_link_scheme_for(std::string_view identifier);

}  // namespace tessary::lib
