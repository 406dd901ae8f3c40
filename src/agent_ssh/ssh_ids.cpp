#include "agent_ssh/ssh_ids.hpp"

namespace tessary::agent_ssh {
namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_slug(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool is_valid_agent_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text[0] == '-' || text[0] == '.') return false;
  for (const char c : text) {
    if (!(is_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool is_valid_key_id(std::string_view text) {
  constexpr std::string_view kPrefix = "sshk_";
  if (!text.starts_with(kPrefix)) return false;
  const std::string_view rest = text.substr(kPrefix.size());
  if (rest.empty() || rest.size() > 64) return false;
  for (const char c : rest) {
    if (!(is_alnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

bool is_valid_host_alias(std::string_view text) {
  constexpr std::string_view kPrefix = "tessary-";
  constexpr std::string_view kSuffix = "-dev";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view slug = text.substr(kPrefix.size());
  if (slug.size() > kSuffix.size() && slug.ends_with(kSuffix)) {
    slug.remove_suffix(kSuffix.size());
  }
  return is_slug(slug);
}

}  // namespace tessary::agent_ssh
