/*
 * Answers small questions about the platform and the build with finished JSON text. A string
 * answer must therefore bring its own quotes, which deep_link_scheme gets from write_string.
 */
#include "lib/platform_commands.hpp"

#include "config/context.hpp"

namespace tessary::lib {

Outcome host_os() { return Answer::raw_json("\"windows\""); }

Outcome display_prefs() {
  return Answer::raw_json(R"({"reduceTransparency":false,"increaseContrast":false})");
}

Outcome updater_is_enabled() { return Answer::raw_json("true"); }

std::string_view deep_link_scheme_for(std::string_view identifier) {
  // Compares the whole identifier with case, so a near match or an empty one gets "tessary".
  return identifier == config::kDevAppIdentifier ? "tessary-dev" : "tessary";
}

Outcome deep_link_scheme(shell::App app) {
  std::string out;
  json::write_string(out, deep_link_scheme_for(app.context().config.identifier));
  return Answer::raw_json(std::move(out));
}

Outcome ipc_raw_body_probe(args::Request request) {
  return Answer::raw_json(request.payload.is_json() ? "false" : "true");
}

}  // namespace tessary::lib
