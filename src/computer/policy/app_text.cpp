/*
 * Treats app ids and paths as plain text: it cuts a display name out of a path, and it judges an
 * app by checks in a fixed order, where the first that applies decides.
 */
#include "computer/policy/app_text.hpp"

#include "base/text/ascii.hpp"

namespace tessary::computer {

namespace {

bool ends_with_folded(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() &&
         text::ascii_iequal(text.substr(text.size() - ending.size()), ending);
}

}  // namespace

std::string app_display_name(std::string_view id, std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const std::size_t cut = rest.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  for (std::string_view ending : {std::string_view(".exe"), std::string_view(".app")}) {
    // At most one ending is cut: "a.app.exe" becomes "a.app".
    if (ends_with_folded(name, ending)) {
      name.remove_suffix(ending.size());
      break;
    }
  }
  if (name.empty()) return std::string(id);
  return std::string(name);
}

std::expected<void, GateReason> app_text_verdict(bool windows, const AppPermission& permission,
                                                 std::string_view text) {
  if (!permission.agent_enabled) return std::unexpected(GateReason::plain(GateKind::kComputerOff));
  // Comes before the allowed list, so an entry for a protected app does not let it through.
  if (app_is_protected(windows, text, std::nullopt, std::nullopt)) {
    return std::unexpected(GateReason::with_text(GateKind::kProtected, std::string(text)));
  }
  for (const AllowedApp& entry : permission.allowed) {
    // An entry with this id also skips the terminal check below.
    if (text::ascii_iequal(entry.id, text)) return {};
  }
  return app_terminal_kind(windows, permission.any_app, text, text);
}

}  // namespace tessary::computer
