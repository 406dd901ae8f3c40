/*
 * Reads app lists and process ids out of JSON without trusting their shape, then passes an id on
 * to an identity reader.
 */
#include "computer/listed_apps.hpp"

#include <limits>

namespace tessary::computer {

const json::Value* listed_apps(const json::Value& data) {
  if (!data.is_object()) return nullptr;
  auto apps = data.find("apps");
  if (apps == data.end() || !apps->is_array()) return nullptr;
  // Points into `data`, so the result is valid just as long as that value lives unchanged.
  return &*apps;
}

std::optional<std::uint64_t> json_pid(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  auto pid = object.find("pid");
  if (pid == object.end() || !pid->is_number_integer()) return std::nullopt;
  // Read as unsigned first, since ids above the signed 64-bit maximum would not survive the signed
  // read.
  if (pid->is_number_unsigned()) return pid->get<std::uint64_t>();
  const auto signed_pid = pid->get<std::int64_t>();
  if (signed_pid < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_pid);
}

std::optional<AppIdentity> pid_identity(const AppIdentityReader& reader, std::uint64_t pid) {
  // A larger id would turn negative in the cast below.
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return reader.process_image_path(static_cast<std::int64_t>(pid));
}

}  // namespace tessary::computer
