#include "artifact/html_rewrite.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary::artifact {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

void expect_all(const Case* begin, const Case* end, bool all_links) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(rewrite_untrusted_html(c->in, all_links), c->out) << c->what;
  }
}

TEST(HtmlRewrite, RemovesHintLinksFramesObjectsAndNoscript) {
  const Case cases[] = {
      {"hint among other words", R"(a<link rel="stylesheet PreConnect" href=x>b)", "ab"},
      {"hint behind a character reference", R"(a<link rel="pre&#108;oad" href=x>b)", "ab"},
      {"hint behind a hex reference and a tab reference", "a<link rel='x&Tab;dns-&#x70;refetch'>b",
       "ab"},
      {"first of duplicate rels wins", R"(a<link rel=preload rel=stylesheet>b)", "ab"},
      {"upper-case tags", "a<IFRAME SRC=x>in</IfRaMe>b<EMBED src=y>c", "abc"},
      {"noscript holding an iframe", "a<noscript><iframe src=x></iframe><img src=y></noscript>b",
       "ab"},
      {"an unclosed iframe runs to the end", "a<iframe src=x><p>never shown", "a"},
      {"an unclosed noscript runs to the end", "a<noscript><p>x", "a"},
      {"object with an embed inside", "a<object data=x><embed src=y><p>alt</p></object>b", "ab"},
      {"nested objects close at the matching end tag",
       "a<object><object></object><p>still</p></object>b", "ab"},
      {"an object's content is still tokenized", "a<object><script>'</object>'</script></object>b",
       "ab"},
      {"an iframe's content is raw text", "a<iframe><!--</iframe>-->b", "a-->b"},
      {"embed is void", "a<embed src=x></embed>b", "a</embed>b"},
      {"a tag the input ends in is dropped", "a<iframe src=\"x", "a"},
      {"a breakout tag ends foreign content", "<svg><embed src=x></svg>", "<svg></svg>"},
      {"comments end at --!> and after a run of dashes",
       "<!-- a -- b --!><iframe></iframe><!-- c ---><embed>", "<!-- a -- b --!><!-- c --->"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
}

TEST(HtmlRewrite, KeepsWhatNoRuleTouchesByteForByte) {
  const Case cases[] = {
      {"stylesheet alone", R"(<link rel="stylesheet" href=a.css>)",
       R"(<link rel="stylesheet" href=a.css>)"},
      {"a link without rel", "<link href=a>", "<link href=a>"},
      {"a hint word inside another word", "<link rel=preloader>", "<link rel=preloader>"},
      {"an unknown named reference is no separator", "<link rel='x&amp;preload'>",
       "<link rel='x&amp;preload'>"},
      {"iframe in a script", "<script>var s='<iframe src=x>';</script>",
       "<script>var s='<iframe src=x>';</script>"},
      {"iframe in an escaped script",
       "<script><!--<script></script><iframe></script>--></script><p>",
       "<script><!--<script></script><iframe></script>--></script><p>"},
      {"iframe in a textarea", "<textarea><iframe src=x></textarea>",
       "<textarea><iframe src=x></textarea>"},
      {"iframe in a title", "<TITLE><iframe></title >", "<TITLE><iframe></title >"},
      {"iframe in a style", "<style>/*<iframe>*/</style>", "<style>/*<iframe>*/</style>"},
      {"iframe in comments", "<!-- <iframe> --><!--><iframe>", "<!-- <iframe> --><!-->"},
      {"iframe in a bogus comment", "<!DOCTYPE html><?x <iframe>?>",
       "<!DOCTYPE html><?x <iframe>?>"},
      {"iframe in attribute values", R"(<a title="<iframe>" alt='<embed>'>x</a>)",
       R"(<a title="<iframe>" alt='<embed>'>x</a>)"},
      {"iframe after plaintext", "<plaintext><iframe>", "<plaintext><iframe>"},
      {"foreign elements of frame names", "<svg><iframe/><noscript>x</noscript></svg>",
       "<svg><iframe/><noscript>x</noscript></svg>"},
      {"CDATA in foreign content", "<math><![CDATA[<iframe>]]></math>",
       "<math><![CDATA[<iframe>]]></math>"},
      {"HTML inside an integration point",
       "<svg><foreignObject><style><iframe></style></foreignObject></svg>",
       "<svg><foreignObject><style><iframe></style></foreignObject></svg>"},
      {"a stray end tag", "</iframe>x</object>", "</iframe>x</object>"},
      {"plain text", "a < b && c > d", "a < b && c > d"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
}

TEST(HtmlRewrite, RemovesEveryLinkOfAnEmail) {
  const Case cases[] = {
      {"stylesheet", R"(a<link rel=stylesheet href=x>b)", "ab"},
      {"no rel", "a<LINK href=x>b", "ab"},
      {"foreign link stays", "<svg><link/></svg>", "<svg><link/></svg>"},
  };
  expect_all(std::begin(cases), std::end(cases), true);
}

TEST(HtmlRewrite, MovesDeclarativeShadowRootModesToTheDataAttribute) {
  const Case cases[] = {
      {"closed", R"(<template shadowrootmode="closed"><p>x</p></template>)",
       R"(<template data-tessary-shadowrootmode="closed"><p>x</p></template>)"},
      {"overwrites the data attribute in other letter case",
       R"(<template DATA-Tessary-ShadowRootMode=open id=t SHADOWROOTMODE='closed'>)",
       R"(<template data-tessary-shadowrootmode="closed" id=t>)"},
      {"every duplicate goes", "<template shadowrootmode=open shadowrootmode=closed>",
       R"(<template data-tessary-shadowrootmode="open">)"},
      {"a quote in an unquoted value", "<template shadowrootmode=a\"b>",
       R"(<template data-tessary-shadowrootmode="a&quot;b">)"},
      {"a template without the attribute", "<template id=x>", "<template id=x>"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
}

// Markup whose tokenizer state depends on a tree the rewriter does not build.
TEST(HtmlRewrite, RefusesWhatItCannotTokenizeWithCertainty) {
  const char* refused[] = {
      "<svg><foreignObject><![CDATA[x]]></foreignObject></svg>",  // CDATA at an integration point
      "<math><mi><![CDATA[x]]></mi></math>",
      "<svg><foreignObject><div></foreignObject><iframe src=x>",  // misnested end tag
      "<div><svg></div><iframe src=x>",                           // end tag below foreign content
      "<svg><desc><p>x</desc></svg>",                             // implied end tags
      "<select><noscript><img src=x></noscript></select>",        // parsed differently by engines
      "<select><iframe></iframe></select>",
      "<select><svg></svg></select>",
      "<object><svg><foreignObject><span></object><p>x",  // the end tag is out of scope
  };
  for (const char* html : refused) EXPECT_EQ(rewrite_untrusted_html(html, false), "") << html;
  EXPECT_EQ(rewrite_untrusted_html("<select><option>a</select><noscript>x</noscript>", false),
            "<select><option>a</select>");
}

// Runs the reparse script over NUL-separated items (`mode` as its argument when not empty) and
// returns its output, or nothing when python3 or html5lib is missing.
std::optional<std::string> reparse(const std::string& items, const std::string& mode = {}) {
  if (::access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
  std::vector<std::string> argv = {"python3",
                                   test::source_dir() + "/src/artifact/testdata/reparse_check.py"};
  if (!mode.empty()) argv.push_back(mode);
  const auto result = test::run_process("/usr/bin/python3", argv, items);
  if (result.err.find("No module named 'html5lib'") != std::string::npos) return std::nullopt;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// An independent HTML parser reparses what the rewrite lets through: no frame element,
// noscript, hint link (any link for an e-mail) or declarative shadow root is left.
TEST(HtmlRewrite, LeavesNothingThatAnotherParserFindsAFrameOrHintIn) {
  struct Input {
    const char* html;
    bool all_links;
  };
  const Input inputs[] = {
      {"<p>a<IFRAME src=x>b</iframe>c<embed src=y><object><param><embed></object>d", false},
      {"<noscript><iframe></iframe><img src=x></noscript><link rel='pre&#108;oad'>", false},
      {"<link rel=\"x&Tab;dns-&#x70;refetch\"><link rel=stylesheet href=a>", false},
      {"<link rel=stylesheet href=a><link href=b>", true},
      {"<template shadowrootmode=closed><p>x</p></template><template SHADOWROOTMODE=open>", false},
      {"<svg><foreignObject><iframe></iframe></foreignObject><embed src=x></svg>", false},
      {"<!-- <iframe> --!><iframe src=x><p>raw</p></iframe><script><!--<script></script>"
       "<iframe></script>--></script>",
       false},
      {"<table><tr><td><object data=x><iframe></iframe></object></td></tr></table>", false},
      {"<select><option>a</select><noscript>x</noscript><title><iframe></title>", false},
      {"<iframe src=\"x", false},
  };
  std::string items;
  for (const auto& [html, all_links] : inputs) {
    items.push_back(all_links ? '1' : '0');
    items.append(rewrite_untrusted_html(html, all_links));
    items.push_back('\0');
  }
  const auto out = reparse(items);
  if (!out)
    GTEST_SKIP() << "/usr/bin/python3 or python3-html5lib is missing: run scripts/setup-deps";
  std::string expected;
  for (std::size_t i = 0; i < std::size(inputs); ++i) expected += "ok\n";
  EXPECT_EQ(*out, expected);
}

// On input that every parser reads alike, the rewrite's output parses (by an independent
// parser) to the original's tree minus exactly the elements the rules remove, node for node:
// what the rewrite cuts out is the whole element as a parser sees it, no more and no less.
TEST(HtmlRewrite, RemovesExactlyTheElementsAnotherParserSees) {
  struct Input {
    const char* what;
    const char* html;
    bool all_links;
  };
  const Input inputs[] = {
      {"a document around the rules",
       "<!DOCTYPE html><html><head><title>t <iframe></title><link rel=preload href=a>"
       "<link rel=stylesheet href=b><style>p{}</style></head><body><p>a<iframe src=x>"
       "<p>raw</iframe>b<embed src=y>c</p></body></html>",
       false},
      {"nested objects with an embed and markup inside",
       "<div>x<object data=o><param name=p><object><embed src=e><p>alt</p></object>"
       "<span>in</span></object>y</div><p>after</p>",
       false},
      {"noscript holding markup", "<div>a<noscript><img src=x><p>p</p></noscript>b</div>", false},
      {"links by their rel",
       "<div><link rel='stylesheet PreConnect'><link rel=\"pre&#108;oad\">"
       "<link rel=icon><link href=no-rel>x</div>",
       false},
      {"every link of an e-mail", "<div><link rel=stylesheet><LINK href=x>y</div>", true},
      {"templates, nested and with the data attribute in other letter case",
       "<template shadowrootmode=open><p>1</p><template DATA-TESSARY-SHADOWROOTMODE=x "
       "shadowrootmode=closed id=i><iframe></iframe><b>2</b></template></template>",
       false},
      {"frames in table cells and lists",
       "<table><tr><td>a<iframe>x</iframe>b</td><td><object><p>o</p></object></td></tr></table>"
       "<ul><li>1<embed><li>2</ul>",
       false},
      {"markup that only looks like frames",
       "<script>document.write('<iframe>')</script><textarea><iframe></textarea>"
       "<div title='<embed>'><!-- <object> --></div><xmp><noscript></xmp>",
       false},
      {"foreign content and its integration points",
       "<svg><iframe/><link/><foreignObject><div>d<iframe></iframe></div></foreignObject>"
       "<desc><embed>e</desc></svg><math><mi>m<object></object></mi><mtext>t</mtext></math>",
       false},
      {"objects at integration points",
       "<math><mi>m<object><span>o</span></object></mi></math><svg><desc><object><object>"
       "</object></object>d</desc></svg>",
       false},
      {"upper-case tags and attributes", "<DIV ID=d>a<IFRAME SRC=x></IFRAME>b<EMBED>c</DIV>",
       false},
      {"an iframe that runs to the end", "<p>a</p><iframe src=x><p>never", false},
      {"an object that runs to the end", "<p>a</p><object><p>never", false},
  };
  std::string items;
  for (const auto& input : inputs) {
    items.push_back(input.all_links ? '1' : '0');
    items.append(input.html);
    items.push_back('\x1f');
    items.append(rewrite_untrusted_html(input.html, input.all_links));
    items.push_back('\0');
  }
  const auto out = reparse(items, "agree");
  if (!out)
    GTEST_SKIP() << "/usr/bin/python3 or python3-html5lib is missing: run scripts/setup-deps";
  std::istringstream lines(*out);
  for (const auto& input : inputs) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "ok") << input.what << ": " << input.html << "\n-> "
                          << rewrite_untrusted_html(input.html, input.all_links);
  }
}

}  // namespace
}  // namespace tessary::artifact
