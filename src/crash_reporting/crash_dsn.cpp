/*
 * Splits a crash-report DSN into its parts and builds the ingest URL and authentication header
 * from them. Parsing works from left to right on a shrinking view and gives up at the first part
 * that does not fit, so a returned value has a key, a host and a numeric project.
 */
#include "crash_reporting/crash_dsn.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace tessary::crash_reporting {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Allows a port and a bracketed IPv6 address, and rejects a second '@', spaces and control
// characters.
bool is_authority_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

}  // namespace

std::string CrashDsn::envelope_url() const {
  return fmt::format("{}://{}{}api/{}/envelope/", scheme, authority, path, project_id);
}

std::string CrashDsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client,
                     public_key);
}

std::optional<CrashDsn> crash_dsn_parse(std::string_view text) {
  CrashDsn dsn;
  dsn.text = std::string(text);
  std::string_view rest = text;
  if (rest.starts_with("https://")) {
    dsn.scheme = "https";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    dsn.scheme = "http";
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  // An '@' after the first slash belongs to the path, so the key would be missing.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) {
    return std::nullopt;
  }
  std::string_view user = rest.substr(0, at);
  // Keeps only the part before a colon, which drops an old-style secret; without a colon the whole
  // text stays.
  user = user.substr(0, user.find(':'));
  if (user.empty()) return std::nullopt;
  dsn.public_key = std::string(user);
  const std::string_view authority = rest.substr(at + 1, slash - at - 1);
  if (authority.empty() || !std::ranges::all_of(authority, is_authority_char)) return std::nullopt;
  dsn.authority = std::string(authority);
  std::string_view path = rest.substr(slash);
  if (const std::size_t end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The path starts with '/' and the loop above keeps at least one character, so a slash is always
  // found. "/a/42/" becomes "/a/42", then project "42" and path "/a/", and the URL ends in
  // "/a/api/42/envelope/". A bare "/" leaves no project and is refused.
  const std::size_t last = path.rfind('/');
  const std::string_view project = path.substr(last + 1);
  if (project.empty() || !std::ranges::all_of(project, is_digit)) return std::nullopt;
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last + 1));
  return dsn;
}

}  // namespace tessary::crash_reporting
