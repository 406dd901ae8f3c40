/*
 * Renders the origins as one JSON array and splices it over each placeholder in a fresh copy of
 * the guard template.
 */
#include "artifact/ipc_guard.hpp"

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace tessary::artifact {
namespace {

std::string origins_array(std::span<const std::string> origins) {
  std::string out = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (!text::utf8_validate(origins[i])) return "[]";
    if (i > 0) out += ',';
    json::write_string(out, origins[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string ipc_guard_script(std::span<const std::string> origins) {
  const std::string array = origins_array(origins);
  std::string script(ipc_guard_template());
  // The search resumes after the inserted array, so an origin that itself contains the placeholder
  // text is not expanded again without end.
  for (std::size_t at = script.find(kAppOriginsPlaceholder); at != std::string::npos;
       at = script.find(kAppOriginsPlaceholder, at + array.size())) {
    script.replace(at, kAppOriginsPlaceholder.size(), array);
  }
  return script;
}

}  // namespace tessary::artifact
