/*
 * Keeps the id rule in one place: the validity test builds a path and parses it, so an id can be
 * registered exactly when a path can name it.
 */
#include "artifact/view_registry.hpp"

namespace tessary::artifact {

std::optional<std::string> view_id_from_path(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view id = path.substr(prefix.size());
  if (id.size() != 32) return std::nullopt;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(id);
}

bool view_id_valid(std::string_view id, std::string_view prefix) {
  std::string path(prefix);
  path += id;
  return view_id_from_path(path, prefix).has_value();
}

}  // namespace tessary::artifact
