/*
 * Checks the view commands, the id rule, the policy derivation and the page prelude. The command
 * tests each make their own registries, register or release through the command functions and then
 * read the registry back with get(), so both the answer and the stored state are covered. The
 * policy tests are tables of inputs with the exact text expected. The last test assembles a whole
 * app document, loads it in a headless browser and reads the verdict from the page's title.
 */
#include "artifact/view_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "artifact/prelude.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tessary::artifact {
namespace {

// Sixteen hex digits written twice, which makes the 32 characters the rule asks for; the
// wrong-length cases are cut or grown from it.
const std::string kId = "0123456789abcdef0123456789abcdef";

// An outcome converts to true on success and then has no error to read, so a fixed text stands in
// and a comparison fails with a readable message. The error texts compared below include their own
// double quotes.
std::string error_of(const shell::Outcome& outcome) {
  return outcome ? std::string("(no error)") : outcome.error();
}

TEST(ViewId, AcceptsExactlyThirtyTwoLowercaseHexCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {kId, true},
      {"0123456789abcdeF0123456789abcdef", false},  // one capital
      {kId.substr(1), false},                       // 31
      {kId + "a", false},                           // 33
      {"0123456789abcdeg0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Both entry points must agree on each id, and they are called with different prefixes to show
    // that the verdict rests on the id alone.
    EXPECT_EQ(view_id_valid(c.id, kArtifactPrefix), c.valid) << c.id;
    EXPECT_EQ(view_id_from_path("/email/" + c.id, kEmailPrefix).has_value(), c.valid) << c.id;
  }
  // The trailing slash counts as part of the id and makes it 33 characters long. In the next check
  // the id is good but the path belongs to another view kind.
  EXPECT_FALSE(view_id_from_path("/app/" + kId + "/", kAppPrefix));
  EXPECT_FALSE(view_id_from_path("/email/" + kId, kAppPrefix));
}

TEST(ViewCommands, RegisterReplacesReleaseForgetsAndBadIdsStoreNothing) {
  auto artifacts = std::make_shared<ArtifactRegistry>();
  ASSERT_TRUE(artifact_view_register(kId, "<p>one</p>", artifacts));
  ASSERT_TRUE(artifact_view_register(kId, "<p>two</p>", artifacts));
  EXPECT_EQ(artifacts->get(kId)->html, "<p>two</p>");
  // A refused registration must leave the registry as it was, which the look-up of the same id
  // confirms.
  EXPECT_EQ(error_of(artifact_view_register("ABC", "x", artifacts)),
            R"("id must be 32 lowercase hex characters")");
  EXPECT_FALSE(artifacts->get("ABC"));
  auto released = artifact_view_release(kId, artifacts);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->json_text, "null");
  EXPECT_FALSE(artifacts->get(kId));
  // Releasing is lenient: this id was not registered and does not even have the right form, yet
  // the answer is the same null as for a real release.
  auto unknown = artifact_view_release("never-registered", artifacts);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->json_text, "null");
}

TEST(ViewCommands, ArtifactsAreStoredUnchangedAndEmailsLoseEveryLink) {
  auto artifacts = std::make_shared<ArtifactRegistry>();
  auto emails = std::make_shared<EmailRegistry>();
  // One input for both kinds: a stylesheet link, a frame and an unclosed paragraph. The artifact
  // keeps all of it, while the e-mail rewrite drops the link and the frame and leaves the
  // paragraph unclosed.
  const std::string html = R"(<link rel="stylesheet" href="a.css"><iframe src=x></iframe><p>hi)";
  ASSERT_TRUE(artifact_view_register(kId, html, artifacts));
  EXPECT_EQ(artifacts->get(kId)->html, html);
  ASSERT_TRUE(email_view_register(kId, html, true, emails));
  EXPECT_EQ(emails->get(kId)->html, "<p>hi");
  EXPECT_TRUE(emails->get(kId)->remote_images);
  EXPECT_EQ(error_of(email_view_register("x", html, false, emails)),
            R"("id must be 32 lowercase hex characters")");
}

TEST(ViewCommands, AppRegistrationChecksTheIdFirstThenThePolicy) {
  auto apps = std::make_shared<AppRegistry>();
  // The id and the policy are both bad here, so the error returned shows which check comes first.
  EXPECT_EQ(error_of(mcp_app_register("bad", "<p>", "  ", apps)),
            R"("id must be 32 lowercase hex characters")");
  // The policy is made of a space, a tab, a no-break space and a newline. It counts as missing, so
  // blankness is not limited to ASCII white space.
  EXPECT_EQ(error_of(mcp_app_register(kId, "<p>", " \t\u00a0\n", apps)), R"("csp is required")");
  EXPECT_FALSE(apps->get(kId));
  ASSERT_TRUE(
      mcp_app_register(kId, "<html><body><embed src=x><p>app</p>", "default-src 'none'", apps));
  const auto view = apps->get(kId);
  ASSERT_TRUE(view);
  // The app's own html and body tags stay where they were, inside the body of the assembled
  // document, and the embed is gone. The prelude's script stands in the head, ahead of any app
  // markup.
  EXPECT_EQ(view->html, "<!DOCTYPE html><html><head><script>" +
                            std::string(connection_neuter_prelude()) +
                            "</script></head><body><html><body><p>app</p></body></html>");
  // What is stored is the derived policy, not the caller's text.
  EXPECT_EQ(view->csp, "default-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'");
}

TEST(AppPolicy, KeepsTheCallersPiecesAndForcesTheThreeNoneDirectives) {
  struct Case {
    std::string csp;
    std::string derived;
  };
  // Directive names are matched whole and without regard to case: `Frame-Src *` and `OBJECT-SRC *`
  // are dropped, but `frame-srcx a` stays. Trimming affects the ends of a piece, so the newline
  // after `data:` goes while the one between `a` and `b` remains.
  const Case cases[] = {
      {"default-src 'none';  script-src 'unsafe-inline'  ; Frame-Src *;",
       "default-src 'none'; script-src 'unsafe-inline'; frame-src 'none'; object-src 'none'; "
       "base-uri 'none'"},
      {"frame-src https://a.example", "frame-src 'none'; object-src 'none'; base-uri 'none'"},
      {"img-src data:;;; ;style-src 'self'",
       "img-src data:; style-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'"},
      {"OBJECT-SRC *; base-uri https:; frame-srcx a",
       "frame-srcx a; frame-src 'none'; object-src 'none'; base-uri 'none'"},
      {"\nimg-src data:\n; script-src a\nb",
       "img-src data:; script-src a\nb; frame-src 'none'; object-src 'none'; base-uri 'none'"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_csp_derive(c.csp), c.derived) << c.csp;
}

// A comma starts another policy of the header, which the browser enforces on its own: each
// policy gets the forced directives, so none of them may allow frames.
TEST(AppPolicy, ACommaInTheCallersPolicyCannotStartAPolicyThatAllowsFrames) {
  const std::string forced = "frame-src 'none'; object-src 'none'; base-uri 'none'";
  struct Case {
    std::string csp;
    std::string derived;
  };
  // A policy whose directives are all dropped still counts: `frame-src * data:` becomes the three
  // forced directives after the comma. A policy with no directive at all leaves no trace, so
  // `img-src data:, ;, ` gives one policy and a lone comma gives just the forced three.
  const Case cases[] = {
      {"script-src 'unsafe-inline', frame-src * data:",
       "script-src 'unsafe-inline'; " + forced + ", " + forced},
      {"default-src 'none',object-src *;img-src data:, base-uri https:",
       "default-src 'none'; " + forced + ", img-src data:; " + forced + ", " + forced},
      {"img-src data:, ;, ", "img-src data:; " + forced},
      {",", forced},
  };
  for (const auto& c : cases) EXPECT_EQ(app_csp_derive(c.csp), c.derived) << c.csp;
}

TEST(Prelude, HoldsNoScriptEndTagInAnyCase) {
  // HTML matches end tags without regard to case, and the prelude is placed inline in a script
  // element. Such a tag inside it would close the element early and spill the rest into the page
  // as text.
  std::string lower(connection_neuter_prelude());
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("</script"), std::string::npos);
  // An empty or cut-off prelude would pass the search above, so a minimum size is required as
  // well.
  EXPECT_GT(lower.size(), 10000u);
}

// The prelude in a real engine: channels gone, frames never inserted (also after page code
// replaces appendChild and call), hint rels emptied, declarative shadow roots moved, link
// activations cancelled while "#x" still sets the hash.
TEST(Prelude, NeutersAPageInARealEngine) {
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/chromium is missing: run scripts/setup-deps";
  }
  std::ifstream checks_file(test::source_dir() + "/src/artifact/testdata/prelude_checks.js");
  const std::string checks{std::istreambuf_iterator<char>(checks_file), {}};
  // A file that cannot be opened also reads as empty, and a page without checks would prove
  // nothing.
  ASSERT_FALSE(checks.empty());
  test::TempDir dir;
  const auto page = dir.path() / "page.html";
  // The temporary stream is destroyed at the end of this statement, so the page is flushed and
  // closed before the browser opens it.
  std::ofstream(page) << mcp_app_document("<p>app</p><script>" + checks + "</script>");
  // The virtual time budget lets the page's timers run before the DOM is printed, and the profile
  // lives in the temporary directory, so runs share no browser state.
  const auto result = test::run_process(
      "/usr/bin/chromium", {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                            "--user-data-dir=" + (dir.path() / "profile").string(),
                            "--virtual-time-budget=3000", "--dump-dom", "file://" + page.string()});
  const auto begin = result.out.find("<title>");
  const auto end = result.out.find("</title>");
  ASSERT_NE(begin, std::string::npos) << result.err;
  // The checks report through the page title; 7 is the length of `<title>`.
  const std::string title = result.out.substr(begin + 7, end - begin - 7);
  EXPECT_EQ(title.find("FAIL"), std::string::npos) << title;
  EXPECT_EQ(title.find("EXC"), std::string::npos) << title;
  // An empty title would hold neither FAIL nor EXC, so one expected success must be there to show
  // that the checks ran.
  EXPECT_NE(title.find("ok hash"), std::string::npos) << title;
}

}  // namespace
}  // namespace tessary::artifact
