/*
 * Checks the access decision of acl_check and the glob matching of labels it rests on. The first
 * tests share the table that test_acl() supplies, while the later ones build small tables of their
 * own to isolate one rule each. In each Caller the window label comes first, then the web view's
 * label, then the context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "shell/context.hpp"
#include "shell/label_pattern.hpp"
#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using testing::kAllow;
using testing::kDeny;
using testing::test_acl;

constexpr auto kLocal = ExecutionContext::kLocal;
constexpr auto kRemote = ExecutionContext::kRemote;

// acl_check finds keys by binary search, so an unsorted table could hide entries and make the
// other tests fail for the wrong reason.
TEST(AclCheckTest, TheTestTableIsSorted) {
  EXPECT_TRUE(std::ranges::is_sorted(kAllow, {}, &AclEntry::key));
  EXPECT_TRUE(std::ranges::is_sorted(kDeny, {}, &AclEntry::key));
}

// One row: a caller asking for `key`, and whether any grant should come back.
struct AclCase {
  std::string_view key;
  Caller caller;
  bool allowed;
};

TEST(AclCheckTest, AdmitsExactlyTheGrantedCallers) {
  const AclCase cases[] = {
      {"a", {"main", "main", kLocal}, true},
      {"b", {"main", "main", kLocal}, true},
      {"a", {"menubar", "menubar", kLocal}, false},
      // b is granted to the web-view label "menubar", whatever window holds it...
      {"b", {"other", "menubar", kLocal}, true},
      // ...and not to a window labelled "menubar" with another web view.
      {"b", {"menubar", "other", kLocal}, false},
      {"plugin:window|set_title", {"source", "source", kLocal}, true},
      {"plugin:window|set_title", {"main", "main", kLocal}, false},
      // Every grant is local: a remote page is refused everything.
      {"a", {"main", "main", kRemote}, false},
      {"b", {"other", "menubar", kRemote}, false},
      // Keys must match whole.
      {"", {"main", "main", kLocal}, false},
      {"A", {"main", "main", kLocal}, false},
      {"plugin:window|set_titl", {"source", "source", kLocal}, false},
      {"zzz", {"main", "main", kLocal}, false},
      // Denied for local callers although allowed.
      {"c", {"main", "main", kLocal}, false},
  };
  const Acl acl = test_acl();
  // Compares only whether there is a result; which grants it holds is the next test's matter.
  for (const AclCase& c : cases) {
    EXPECT_EQ(acl_check(acl, c.key, c.caller).has_value(), c.allowed)
        << c.key << " from window " << c.caller.window_label << ", web view "
        << c.caller.webview_label;
  }
}

TEST(AclCheckTest, ReturnsOnlyTheMatchingGrants) {
  const Acl acl = test_acl();
  // Two grants of b fit this caller, one through the window "main" and one through the web view
  // "menubar", and both are returned.
  auto both = acl_check(acl, "b", {"main", "menubar", kLocal});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);

  auto by_webview = acl_check(acl, "b", {"other", "menubar", kLocal});
  ASSERT_TRUE(by_webview);
  ASSERT_EQ(by_webview->size(), 1u);
  // No window patterns here, so the grant can only have matched through the web view's label.
  EXPECT_TRUE((*by_webview)[0].windows.empty());
  ASSERT_EQ((*by_webview)[0].webviews.size(), 1u);
  EXPECT_EQ((*by_webview)[0].webviews[0], "menubar");
}

TEST(AclCheckTest, ADenyOnlyRefusesItsOwnContext) {
  // The tables hold views of one another, so each array has to live as long as `acl`.
  static constexpr std::string_view kAny[] = {"*"};
  static const Grant kBoth[] = {{kLocal, kAny, {}}, {kRemote, kAny, {}}};
  static const Grant kRemoteOnly[] = {{kRemote, kAny, {}}};
  static const AclEntry allow[] = {{"open", kBoth}};
  static const AclEntry deny[] = {{"open", kRemoteOnly}};
  const Acl acl{allow, deny, {}};

  auto local = acl_check(acl, "open", {"w", "w", kLocal});
  ASSERT_TRUE(local);
  // The allow entry has two grants; the remote one is left out for a local caller, which leaves
  // one.
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].context, kLocal);
  EXPECT_FALSE(acl_check(acl, "open", {"w", "w", kRemote}));
}

TEST(AclCheckTest, WindowPatternsAreGlobs) {
  // The web view is "x" in each call below and fits neither pattern, so the window label alone
  // decides. "pane?" takes exactly one character after "pane": "pane1" fits, "pane12" does not.
  static constexpr std::string_view kPatterns[] = {"settings-*", "pane?"};
  static const Grant kGrant[] = {{kLocal, kPatterns, {}}};
  static const AclEntry allow[] = {{"k", kGrant}};
  const Acl acl{allow, {}, {}};
  EXPECT_TRUE(acl_check(acl, "k", {"settings-general", "x", kLocal}));
  EXPECT_TRUE(acl_check(acl, "k", {"pane1", "x", kLocal}));
  EXPECT_FALSE(acl_check(acl, "k", {"pane12", "x", kLocal}));
  EXPECT_FALSE(acl_check(acl, "k", {"setting-general", "x", kLocal}));
}

TEST(LabelPatternTest, MatchesLikeAGlob) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // "a*b*c" fits "abcbc" only when the second star stretches over "cb", so a matcher that stops at
  // the first c fails that row. "*?*" needs at least one character, whatever its stars take.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mains", false},
      {"main", "mai", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any/label:at_all", true},
      {"m*", "main", true},
      {"*n", "main", true},
      {"*n", "mainx", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b*c", "abcbc", true},
      {"*a*a", "aXa", true},
      {"a**", "a", true},
      {"*?*", "", false},
      {"?", "\xC3\xA9", true},  // one two-byte code point
      {"??", "\xC3\xA9", false},
      {"w?n-*", "w\xC3\xA9n-1", true},
      {"M*", "main", false},  // case matters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches)
        << "pattern \"" << c.pattern << "\" label \"" << c.label << "\"";
  }
}

}  // namespace
}  // namespace tessary::shell
