#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::crash_reporting {

// "scheme://public_key[:secret]@host[:port]/[path/]project_id", the ingest endpoint's address.
struct CrashDsn {
  std::string text;        // as given
  std::string scheme;      // "http" or "https", lower case
  std::string public_key;  // non-empty
  std::string authority;   // host and port as written
  std::string path;        // the part before the project id, with its slashes ("/" at least)
  std::string project_id;  // digits

  // Where envelopes go: scheme://authority{path}api/{project}/envelope/
  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header.
  std::string auth_header(std::string_view client) const;
};

// None when the text is not such an address.
std::optional<CrashDsn> crash_dsn_parse(std::string_view text);

}  // namespace tessary::crash_reporting
