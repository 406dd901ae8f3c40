/*
 * Pins the exact policy text and the way digests are spliced into it. The first test compares the
 * whole string, so a changed host, source or directive order shows up as a failure. The second
 * uses short made-up policies to reach the edge cases of the splitting.
 */
#include "config/content_security_policy.hpp"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::config {
namespace {

TEST(ContentSecurityPolicy, IsTheExactPolicyOfTheApplicationPages) {
  // Written out as literals rather than built from the deployment constants, so a change to one of
  // those fails here too.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self' tessary: ipc:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; "
            "img-src 'self' data: blob: https://api.tessary.app/v2/attachment-renditions/ "
            "https://api.tessary.app/v2/favicons/; "
            "media-src 'self' blob:; "
            "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost "
            "https://api.stripe.com https://m.stripe.network https://*.ingest.sentry.io "
            "https://auth.tessary.app https://api.tessary.app; "
            "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' https://js.stripe.com; "
            "frame-src 'self' https://js.stripe.com https://hooks.stripe.com "
            "tessary-artifact://localhost http://tessary-artifact.localhost; "
            "object-src 'none'; "
            "base-uri 'self'; "
            "form-action 'self'; "
            "frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, DigestsGoToScriptSrcOnlyGlobalFirst) {
  constexpr std::array<std::string_view, 2> kGlobal = {"'sha256-g1'", "'sha256-g2'"};
  constexpr std::array<std::string_view, 1> kPage = {"'sha256-p1'"};
  struct Case {
    std::string_view policy;
    std::string_view expected;
  };
  // The bare "script-src" has no space after its name and must still be recognized. Policies
  // without the directive, the empty one included, gain nothing.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self' x; object-src 'none'",
       "default-src 'self'; script-src 'self' x 'sha256-g1' 'sha256-g2' 'sha256-p1'; "
       "object-src 'none'"},
      // A directive that only starts with the name is another directive.
      {"script-src-elem 'self'; script-src 'self'",
       "script-src-elem 'self'; script-src 'self' 'sha256-g1' 'sha256-g2' 'sha256-p1'"},
      {"script-src", "script-src 'sha256-g1' 'sha256-g2' 'sha256-p1'"},
      {"default-src 'self'; object-src 'none'", "default-src 'self'; object-src 'none'"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_script_digests(c.policy, kGlobal, kPage), c.expected) << c.policy;
  }
  // Without digests the text must come back as it was, with no trailing space.
  EXPECT_EQ(with_script_digests("script-src 'self'", {}, {}), "script-src 'self'");
}

}  // namespace
}  // namespace tessary::config
