/*
 * Answers requests for the artifact scheme by reducing the URL to a path and matching it against
 * the app, email and artifact prefixes, then against the fixed shell page and scripts. An app page
 * is sent with the policy stored with it; the other policies are assembled here as text. Pages and
 * scripts leave through build and refusals through artifact_protocol_error, and both turn into a
 * bare 500 when a header value has a byte they do not accept.
 */
#include "artifact/artifact_scheme.hpp"

#include <optional>
#include <utility>

#include "base/text/unicode.hpp"

namespace tessary::artifact {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";
// 31536000 seconds are 365 days, and "immutable" tells the browser not to revalidate in that time,
// so a changed script may go unnoticed under the same URL. The pages themselves are sent as
// "no-store".
constexpr std::string_view kScriptCache = "public, max-age=31536000, immutable";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// The path of a request URL, either form of the scheme ("tessary-artifact://localhost/x" or
// "http://tessary-artifact.localhost/x"), without query and fragment; "/" when empty.
std::string request_path(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    // A URL without "//" loses just its scheme: "tessary-artifact:/x" becomes "/x".
    rest.remove_prefix(colon + 1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

// Accepts tab and 0x20 to 0x7E. Line breaks are refused, so a value cannot begin another header,
// and so are other control bytes and non-ASCII ones. An empty value passes.
bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

shell::Bytes bytes_of(std::string_view text) { return shell::Bytes(text.begin(), text.end()); }

// type and cache are views, so they must point to text that outlives the call to build, as the
// constants above do. An empty cache means that no Cache-Control header is sent.
struct Answer {
  std::string_view type;
  std::string policy;
  bool referrer = false;
  std::string_view cache;
  std::string body;
};

shell::UriSchemeResponse build(Answer answer, bool head) {
  std::vector<std::pair<std::string_view, std::string>> headers;
  headers.emplace_back("Content-Type", std::string(answer.type));
  headers.emplace_back("Content-Security-Policy", std::move(answer.policy));
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (answer.referrer) headers.emplace_back("Referrer-Policy", "no-referrer");
  if (!answer.cache.empty()) headers.emplace_back("Cache-Control", std::string(answer.cache));
  shell::UriSchemeResponse response;
  for (auto& [name, value] : headers) {
    // One bad value drops the whole answer, so a page never goes out without its policy.
    if (!header_value_ok(value)) return shell::UriSchemeResponse{500, {}, {}};
    response.headers.push_back({std::string(name), std::move(value)});
  }
  // A HEAD request gets the same headers as GET, without the body.
  if (!head) response.body = bytes_of(answer.body);
  return response;
}

}  // namespace

// The origins go into the text unchanged, so they must not contain ";" or ",", which would begin a
// new directive or policy. With no app_origins, frame-ancestors has no source and matches no
// parent page.
std::string shell_csp(std::string_view view_origin, const std::vector<std::string>& app_origins) {
  std::string out = "default-src 'none'; script-src ";
  out += view_origin;
  out +=
      " 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; "
      "connect-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors ";
  out += joined(app_origins);
  return out;
}

// Inline scripts may run, but connect-src and frame-src are 'none'. The only network addresses the
// policy names for loading are the rendition sources, placed after data: and blob: in img-src.
std::string artifact_csp(const std::vector<std::string>& rendition_sources,
                         const std::vector<std::string>& app_origins) {
  std::vector<std::string> images = {"data:", "blob:"};
  images.insert(images.end(), rendition_sources.begin(), rendition_sources.end());
  std::string out =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src ";
  out += joined(images);
  out +=
      "; font-src data:; media-src data: blob:; connect-src 'none'; frame-src 'none'; "
      "form-action 'none'; base-uri 'none'; frame-ancestors ";
  out += joined(app_origins);
  return out;
}

// Scripts are off entirely here. remote_images changes just one thing: it adds https: to img-src.
std::string view_csp_build(bool remote_images, const std::vector<std::string>& app_origins) {
  std::string out = "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src ";
  out += remote_images ? "data: blob: https:" : "data: blob:";
  out +=
      "; font-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; "
      "base-uri 'none'; frame-ancestors ";
  out += joined(app_origins);
  return out;
}

std::vector<std::string> rendition_sources(std::string_view app_csp) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=" a text that ends in ";" yields one last empty piece, which is skipped; start then
  // passes the size and the loop ends.
  while (start <= app_csp.size()) {
    std::size_t end = app_csp.find(';', start);
    if (end == std::string_view::npos) end = app_csp.size();
    const std::string_view piece = text::trim_white_space(app_csp.substr(start, end - start));
    start = end + 1;
    if (!piece.starts_with("img-src ")) continue;
    std::string_view rest = piece.substr(8);
    std::size_t pos = 0;
    std::string source;
    auto flush = [&] {
      if (source.starts_with("https://") && source.ends_with("/v2/attachment-renditions/")) {
        out.push_back(source);
      }
      source.clear();
    };
    while (pos < rest.size()) {
      // The decode moves pos past one character, so `at` to pos spans its bytes and a multi-byte
      // character is copied whole.
      const std::size_t at = pos;
      if (text::is_white_space(text::utf8_decode_at(rest, pos))) {
        flush();
      } else {
        source.append(rest, at, pos - at);
      }
    }
    // The last source has no white space after it to trigger a flush.
    flush();
    // Only the first matching img-src is read, since browsers ignore a repeated directive.
    break;
  }
  return out;
}

shell::UriSchemeResponse artifact_protocol_error(std::string policy, int status) {
  shell::UriSchemeResponse response;
  response.status = status;
  // Checked before the policy is moved into the headers. A policy that fails replaces the
  // requested status by 500.
  if (!header_value_ok(policy)) return shell::UriSchemeResponse{500, {}, {}};
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Content-Security-Policy", std::move(policy)},
                      {"X-Content-Type-Options", "nosniff"}};
  return response;
}

shell::UriSchemeResponse artifact_protocol_handle(const ArtifactSite& site,
                                                  const shell::UriSchemeRequest& request) {
  const std::string path = request_path(request.url);
  std::optional<std::vector<std::string>> renditions;
  // Uses the same path test as the artifact branch below, which is why that branch can dereference
  // renditions without checking it.
  if (view_id_from_path(path, kArtifactPrefix)) renditions = rendition_sources(site.app_csp);
  std::string shell_policy = shell_csp(site.view_origin, site.app_origins);
  const bool head = request.method == "HEAD";
  // Comes before the lookups, so another method gets 405 whether or not the path exists.
  if (request.method != "GET" && !head)
    return artifact_protocol_error(std::move(shell_policy), 405);

  auto page = [&](Answer answer) { return build(std::move(answer), head); };
  if (auto id = view_id_from_path(path, kAppPrefix)) {
    // A store that is not set is treated like an unknown id: both end in 404.
    auto view = site.apps ? site.apps->get(*id) : std::nullopt;
    if (!view) return artifact_protocol_error(std::move(shell_policy), 404);
    return page({kHtmlType, std::move(view->csp), false, "no-store", std::move(view->html)});
  }
  if (auto id = view_id_from_path(path, kEmailPrefix)) {
    auto view = site.emails ? site.emails->get(*id) : std::nullopt;
    // Without a view there is no remote_images to go by, so the error page gets the stricter
    // policy.
    if (!view) return artifact_protocol_error(view_csp_build(false, site.app_origins), 404);
    return page({kHtmlType, view_csp_build(view->remote_images, site.app_origins), true, "no-store",
                 std::move(view->html)});
  }
  if (auto id = view_id_from_path(path, kArtifactPrefix)) {
    // Built before the lookup because the 404 carries the same policy as the page would.
    std::string policy = artifact_csp(*renditions, site.app_origins);
    auto view = site.artifacts ? site.artifacts->get(*id) : std::nullopt;
    if (!view) return artifact_protocol_error(std::move(policy), 404);
    return page({kHtmlType, std::move(policy), true, "no-store", std::move(view->html)});
  }
  if (path == "/" || path == "/index.html") {
    return page({kHtmlType, std::move(shell_policy), false, "no-store",
                 std::string(view_shell_document())});
  }
  if (path == "/shell.js") {
    return page({kScriptType, std::move(shell_policy), false, kScriptCache,
                 std::string(view_runtime_script())});
  }
  if (path == "/echarts.js") {
    return page({kScriptType, std::move(shell_policy), false, kScriptCache,
                 std::string(charting_library_script())});
  }
  // shell_policy is still intact here, because the branches that move it all return.
  return artifact_protocol_error(std::move(shell_policy), 404);
}

}  // namespace tessary::artifact
