/*
 * Answers the front end's commands about device and user identity and passes the results on to
 * crash reporting. The replies with content are written by hand as JSON text, which fixes the
 * order of the keys.
 */
#include "crash_reporting/crash_commands.hpp"

#include "base/json/writer.hpp"
#include "crash_reporting/crash_identity.hpp"

namespace tessary::crash_reporting {
namespace {

void write_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

shell::Outcome device_id_elect(std::string candidate) {
  std::string kept = elected_device_id_offer(std::move(candidate));
  // Uses the kept id, not the candidate, so a later caller with another candidate changes nothing
  // and is told the id already in force.
  crash_device_id_set(device_id_to_uuid(kept));
  std::string out;
  json::write_string(out, kept);
  return shell::Answer::raw_json(std::move(out));
}

shell::Outcome diagnostics_identity() {
  std::optional<std::string> device_id;
  if (auto elected = elected_device_id()) device_id = device_id_to_uuid(*elected);
  // Covers both no elected id and an elected one without a UUID form. If crash reporting has none
  // either, the reply says null.
  if (!device_id) device_id = crash_identity().device_id;
  std::string out = "{\"os\":\"windows\",\"osVersion\":";
  write_optional(out, os_version_text());
  out += ",\"arch\":\"aarch64\",\"webviewVersion\":";
  json::write_string(out, webview_version_text());
  out += ",\"deviceId\":";
  write_optional(out, device_id);
  out += '}';
  return shell::Answer::raw_json(std::move(out));
}

shell::Outcome sentry_identify(std::optional<std::string> human_id, shell::Webview webview) {
  if (webview.label() == "main") {
    // A missing or malformed id clears the stored one rather than leaving the previous person's id
    // in place.
    crash_human_id_set(human_id && human_id_valid(*human_id) ? std::move(human_id) : std::nullopt);
  }
  return shell::Answer::null();
}

}  // namespace tessary::crash_reporting
