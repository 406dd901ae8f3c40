#include "artifact/html_rewrite.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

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
  };
  for (const char* html : refused) EXPECT_EQ(rewrite_untrusted_html(html, false), "") << html;
  EXPECT_EQ(rewrite_untrusted_html("<select><option>a</select><noscript>x</noscript>", false),
            "<select><option>a</select>");
}

// An independent HTML parser reparses what the rewrite lets through: no frame element,
// noscript, hint link (any link for an e-mail) or declarative shadow root is left.
TEST(HtmlRewrite, LeavesNothingThatAnotherParserFindsAFrameOrHintIn) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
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
  std::string input;
  for (const auto& [html, all_links] : inputs) {
    const std::string out = rewrite_untrusted_html(html, all_links);
    input.push_back(all_links ? '1' : '0');
    input.append(out);
    input.push_back('\0');
  }
  const std::string script = TESSARY_SOURCE_DIR "/src/artifact/testdata/reparse_check.py";
  std::vector<std::string> argv;
  argv.push_back("python3");
  argv.push_back(script);
  const auto result = test::run_process("/usr/bin/python3", argv, input);
  if (result.err.find("No module named 'html5lib'") != std::string::npos) {
    GTEST_SKIP() << "python3-html5lib is missing: run scripts/setup-deps";
  }
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string expected;
  for (std::size_t i = 0; i < std::size(inputs); ++i) expected += "ok\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace
}  // namespace tessary::artifact
