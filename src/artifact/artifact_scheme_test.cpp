/*
 * Drives the scheme handler with hand-built requests and compares each answer's status, headers
 * and body with literal expectations. Each test builds its own Fixture, puts views into its
 * registries, sends a path through get, and reads the answer with headers_of and body_of. The
 * registries are shared with the site the handler reads, so a view has to be inserted before the
 * request that should find it. No window, network or browser takes part.
 */
#include "artifact/artifact_scheme.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "artifact/view_commands.hpp"
#include "config/context.hpp"

namespace tessary::artifact {
namespace {

// 32 lowercase hex digits. The route table relies on that form: the same digits with capital
// letters are expected to match no view route.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOrigin = "http://tessary-artifact.localhost";
// Policies are compared as whole strings, so the order and spacing of directives count. The
// frame-ancestors list repeats the fixture's two application origins in their order.
const std::string kShellPolicy =
    "default-src 'none'; script-src http://tessary-artifact.localhost 'unsafe-eval'; style-src "
    "'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; form-action "
    "'none'; base-uri 'none'; frame-ancestors http://tessary.localhost http://b.localhost";
// Just one source of the fixture's app_csp survives here: 'self' and the x.example address lack
// the rendition path, the http address has the wrong scheme, and late.example stands in a second
// img-src directive.
const std::string kArtifactPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
    "blob: https://api.example/v2/attachment-renditions/; font-src data:; media-src data: blob:; "
    "connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors "
    "http://tessary.localhost http://b.localhost";
const std::string kEmailPolicy =
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; "
    "font-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'; "
    "frame-ancestors http://tessary.localhost http://b.localhost";

struct Fixture {
  std::shared_ptr<AppRegistry> apps = std::make_shared<AppRegistry>();
  std::shared_ptr<EmailRegistry> emails = std::make_shared<EmailRegistry>();
  std::shared_ptr<ArtifactRegistry> artifacts = std::make_shared<ArtifactRegistry>();
  // Must stay declared after the three registries, because members are initialized in declaration
  // order and this one copies their pointers. The copies point to const, so tests insert through
  // the fixture's own pointers.
  ArtifactSite site{
      apps,
      emails,
      artifacts,
      kOrigin,
      {"http://tessary.localhost", "http://b.localhost"},
      "default-src 'self'; img-src 'self' https://api.example/v2/attachment-renditions/ "
      "https://x.example/other/ http://api.example/v2/attachment-renditions/; "
      "img-src https://late.example/v2/attachment-renditions/"};

  // The path is appended to the origin as it stands, so it must begin with a slash and may carry a
  // query.
  shell::UriSchemeResponse get(const std::string& path, const std::string& method = "GET") {
    return artifact_protocol_handle(site, {"main", method, kOrigin + path, {}, {}});
  }
};

// A repeated header name keeps its last value, so duplicates go unnoticed, and lookups are
// case-sensitive.
std::map<std::string, std::string> headers_of(const shell::UriSchemeResponse& r) {
  std::map<std::string, std::string> out;
  for (const auto& h : r.headers) out[h.name] = h.value;
  return out;
}

std::string body_of(const shell::UriSchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

TEST(ArtifactScheme, AnswersEveryRouteWithItsStatusAndHeaders) {
  Fixture f;
  f.apps->insert(kId, {"<p>app</p>", "default-src 'none'"});
  f.emails->insert(kId, {"<p>mail</p>", true});
  f.artifacts->insert(kId, {"<p>artifact</p>"});
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string immutable = "public, max-age=31536000, immutable";
  // What GET and HEAD should give; POST has its own expectations in the loop. A nullopt means the
  // header must be absent, not empty.
  struct Row {
    std::string path;
    int status;
    std::string type;
    std::string policy;
    std::optional<std::string> referrer;
    std::optional<std::string> cache;
  };
  // The mail entry is inserted with remote images on, which adds https: to the image sources. The
  // 11 characters "data: blob:" first occur in img-src, so that directive alone changes.
  const std::string email_remote = [] {
    std::string p = kEmailPolicy;
    p.replace(p.find("data: blob:"), 11, "data: blob: https:");
    return p;
  }();
  // An unknown but well-formed id still gets the e-mail or artifact policy, while an unknown app
  // gets the shell policy, as an app's own policy is stored with its entry. Malformed paths fall
  // back to the shell policy too.
  const Row rows[] = {
      {"/app/" + kId, 200, html, "default-src 'none'", std::nullopt, "no-store"},
      {"/email/" + kId, 200, html, email_remote, "no-referrer", "no-store"},
      {"/artifact/" + kId, 200, html, kArtifactPolicy, "no-referrer", "no-store"},
      {"/", 200, html, kShellPolicy, std::nullopt, "no-store"},
      {"/index.html", 200, html, kShellPolicy, std::nullopt, "no-store"},
      {"/shell.js", 200, js, kShellPolicy, std::nullopt, immutable},
      {"/echarts.js?x=1", 200, js, kShellPolicy, std::nullopt, immutable},
      {"/app/ffffffffffffffffffffffffffffffff", 404, text, kShellPolicy, std::nullopt,
       std::nullopt},
      {"/email/ffffffffffffffffffffffffffffffff", 404, text, kEmailPolicy, std::nullopt,
       std::nullopt},
      {"/artifact/ffffffffffffffffffffffffffffffff", 404, text, kArtifactPolicy, std::nullopt,
       std::nullopt},
      {"/artifact/" + std::string("0123456789ABCDEF0123456789ABCDEF"), 404, text, kShellPolicy,
       std::nullopt, std::nullopt},
      {"/artifact/" + kId + "/x", 404, text, kShellPolicy, std::nullopt, std::nullopt},
      {"/nothing", 404, text, kShellPolicy, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      const auto r = f.get(row.path, method);
      const auto h = headers_of(r);
      const bool post = method == "POST";
      // The method is judged before the path: POST to a missing view expects 405, not 404.
      EXPECT_EQ(r.status, post ? 405 : row.status) << method << " " << row.path;
      EXPECT_EQ(h.at("Content-Type"), post ? text : row.type) << method << " " << row.path;
      EXPECT_EQ(h.at("Content-Security-Policy"), post ? kShellPolicy : row.policy)
          << method << " " << row.path;
      EXPECT_EQ(h.at("X-Content-Type-Options"), "nosniff");
      const auto referrer = h.find("Referrer-Policy");
      EXPECT_EQ(referrer == h.end() ? std::nullopt : std::optional(referrer->second),
                post ? std::nullopt : row.referrer)
          << method << " " << row.path;
      const auto cache = h.find("Cache-Control");
      EXPECT_EQ(cache == h.end() ? std::nullopt : std::optional(cache->second),
                post ? std::nullopt : row.cache)
          << method << " " << row.path;
      // HEAD repeats the status and headers of GET without the body.
      if (method != "GET" || row.status != 200) {
        EXPECT_TRUE(r.body.empty()) << row.path;
      }
    }
  }
  EXPECT_EQ(body_of(f.get("/app/" + kId)), "<p>app</p>");
  EXPECT_EQ(body_of(f.get("/email/" + kId)), "<p>mail</p>");
  EXPECT_EQ(body_of(f.get("/artifact/" + kId)), "<p>artifact</p>");
}

TEST(ArtifactScheme, ServesTheFixedSiteWithTheVersionedRuntime) {
  Fixture f;
  const std::string root = body_of(f.get("/"));
  EXPECT_EQ(root, body_of(f.get("/index.html")));
  // The scripts are served as immutable for a year, so this version in the address is what makes a
  // browser fetch a changed runtime.
  EXPECT_NE(root.find(R"(<script src="./shell.js?v=0.1.674"></script>)"), std::string::npos);
  EXPECT_NE(root.find("<title>Tessary view</title>"), std::string::npos);
  EXPECT_NE(root.find(R"(<div id="root"></div>)"), std::string::npos);
  // An exact byte count, to be updated whenever the bundled library changes.
  EXPECT_EQ(f.get("/echarts.js?v=0.1.674").body.size(), 1121883u);
  const std::string runtime = body_of(f.get("/shell.js"));
  EXPECT_TRUE(runtime.starts_with("/*\n * Connection-neuter prelude."));
  EXPECT_NE(runtime.find("no view runtime in this build"), std::string::npos);
}

TEST(ArtifactScheme, ArtifactImagesLoadOnlyFromTheConfiguredRenditions) {
  EXPECT_EQ(rendition_sources("img-src 'self' https://a.example/v2/attachment-renditions/ "
                              "https://b.example/x/ http://c.example/v2/attachment-renditions/"),
            std::vector<std::string>{"https://a.example/v2/attachment-renditions/"});
  EXPECT_TRUE(rendition_sources("").empty());
  EXPECT_TRUE(rendition_sources("default-src 'self'").empty());
  Fixture f;
  // Without rendition sources the image list must close right after blob:, with no stray space.
  f.site.app_csp.clear();
  f.artifacts->insert(kId, {"x"});
  EXPECT_NE(headers_of(f.get("/artifact/" + kId))["Content-Security-Policy"].find(
                "img-src data: blob:; font-src"),
            std::string::npos);
}

TEST(ArtifactScheme, AnAppPolicyThatCannotBeAHeaderGivesABare500) {
  Fixture f;
  auto apps = f.apps;
  // Registration accepts the line breaks; the failure shows only when the view is requested, and
  // then even the policy header is missing.
  ASSERT_TRUE(mcp_app_register(kId, "<p>x</p>", "default-src 'none'\n; img-src a\nb", apps));
  for (const std::string method : {"GET", "HEAD"}) {
    const auto r = f.get("/app/" + kId, method);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
  // Inserting under the same id replaces the entry. A tab, unlike a line feed, is allowed in a
  // header value.
  f.apps->insert(kId, {"<p>x</p>", "default-src\t'none'"});
  EXPECT_EQ(f.get("/app/" + kId).status, 200);
}

TEST(ArtifactScheme, AViewReleasedBeforeItsFrameLoadsIsNotFound) {
  Fixture f;
  // Only the site's pointer is cleared, which covers a missing registry; the artifact below covers
  // a registry whose entry is gone.
  f.site.apps = nullptr;
  EXPECT_EQ(f.get("/app/" + kId).status, 404);
  f.artifacts->insert(kId, {"x"});
  f.artifacts->remove(kId);
  EXPECT_EQ(f.get("/artifact/" + kId).status, 404);
}

}  // namespace
}  // namespace tessary::artifact
