/*
 * Builds the Content-Security-Policy text of the application's pages and adds script digests to it
 * afterwards. The base policy is assembled directive by directive from the deployment's hosts and
 * schemes. The second step works on finished text: it splits at the same "; " that add_directive
 * writes, so both places must keep that separator.
 */
#include "config/content_security_policy.hpp"

#include <initializer_list>

#include "config/deployment.hpp"

namespace tessary::config {
namespace {

// Puts nothing between host and path, so a path must bring its own leading slash.
std::string https(std::string_view host, std::string_view path = {}) {
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

void add_directive(std::string& policy, std::string_view name,
                   std::initializer_list<std::string_view> sources) {
  if (!policy.empty()) policy += "; ";
  policy += name;
  for (std::string_view source : sources) {
    policy += ' ';
    policy += source;
  }
}

}  // namespace

std::string content_security_policy() {
  // The colon makes this a CSP scheme source, which matches any URL of that scheme; a bare word
  // would be read as a host name.
  const std::string asset_scheme = std::string(kAssetScheme) + ":";
  const std::string ipc_scheme = std::string(kIpcScheme) + ":";
  const std::string ipc_http = "http://" + std::string(kIpcScheme) + ".localhost";
  const std::string ipc_https = "https://" + std::string(kIpcScheme) + ".localhost";
  const std::string artifact_custom = std::string(kArtifactScheme) + "://localhost";
  const std::string artifact_http = "http://" + std::string(kArtifactScheme) + ".localhost";
  // The trailing slash matters: a CSP path that ends in one matches everything below it, while one
  // without matches that exact path.
  const std::string renditions = https(kApiHost, "/v2/attachment-renditions/");
  const std::string favicons = https(kApiHost, "/v2/favicons/");
  const std::string payment_api = https(kPaymentApiHost);
  const std::string payment_network = https(kPaymentNetworkHost);
  const std::string payment_scripts = https(kPaymentScriptHost);
  const std::string payment_hooks = https(kPaymentHooksHost);
  const std::string crash_ingest = https(kCrashIngestHostPattern);
  const std::string auth = https(kAuthHost);
  const std::string api = https(kApiHost);

  std::string policy;
  add_directive(policy, "default-src", {"'self'", asset_scheme, ipc_scheme});
  add_directive(policy, "style-src", {"'self'", "'unsafe-inline'"});
  add_directive(policy, "font-src", {"'self'", "data:"});
  add_directive(policy, "img-src", {"'self'", "data:", "blob:", renditions, favicons});
  add_directive(policy, "media-src", {"'self'", "blob:"});
  add_directive(policy, "connect-src",
                {"'self'", ipc_scheme, ipc_http, ipc_https, payment_api, payment_network,
                 crash_ingest, auth, api});
  // Browsers ignore 'unsafe-inline' once the directive holds a hash. After with_script_digests has
  // added one, an inline script element runs only if its own digest is listed.
  add_directive(policy, "script-src",
                {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'", payment_scripts});
  add_directive(policy, "frame-src",
                {"'self'", payment_scripts, payment_hooks, artifact_custom, artifact_http});
  add_directive(policy, "object-src", {"'none'"});
  // base-uri, form-action and frame-ancestors don't fall back to default-src, so leaving one out
  // would lift that restriction.
  add_directive(policy, "base-uri", {"'self'"});
  add_directive(policy, "form-action", {"'self'"});
  add_directive(policy, "frame-ancestors", {"'none'"});
  return policy;
}

std::string with_script_digests(std::string_view policy,
                                std::span<const std::string_view> global_digests,
                                std::span<const std::string_view> page_digests) {
  constexpr std::string_view kSeparator = "; ";
  constexpr std::string_view kScriptSrc = "script-src";
  std::string result;
  // Just a size hint; the string grows if the digests need more.
  result.reserve(policy.size() + 48 * (global_digests.size() + page_digests.size()));
  std::size_t start = 0;
  // For "a; b" of size 4, start takes the values 0 and 3 and then stops at 6. An empty policy
  // makes one pass and stays empty.
  while (start <= policy.size()) {
    std::size_t end = policy.find(kSeparator, start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = policy.substr(start, end - start);
    if (start != 0) result += kSeparator;
    result += directive;
    // The name must end the directive or be followed by a space, or script-src-elem would match as
    // well.
    const bool is_script_src =
        directive.starts_with(kScriptSrc) &&
        (directive.size() == kScriptSrc.size() || directive[kScriptSrc.size()] == ' ');
    if (is_script_src) {
      for (std::string_view digest : global_digests) (result += ' ') += digest;
      for (std::string_view digest : page_digests) (result += ' ') += digest;
    }
    start = end + kSeparator.size();
  }
  return result;
}

}  // namespace tessary::config
