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
      {"foreign link", "<svg><link/></svg><math><LINK href=x></math>", "<svg></svg><math></math>"},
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

// Markup that parsers may read differently, or whose reading depends on open elements outside
// the foreign content (a table, a form, a select) or on modes that the rewriter does not follow.
TEST(HtmlRewrite, RefusesWhatItCannotTokenizeWithCertainty) {
  const char* refused[] = {
      "<div><svg></div><iframe src=x>",                     // end tag below foreign content
      "<select><noscript><img src=x></noscript></select>",  // parsed differently by engines
      "<select><iframe></iframe></select>",
      "<select><svg></svg></select>",
      "<svg><foreignObject><p><table><tr><td>x</td></tr></table>",  // quirks mode decides
      "<svg><foreignObject><table><b><tr><td>x",  // the formatting the row leaves is reopened
      "<svg><foreignObject><table><caption>c</caption></table>",
      "<svg><desc><table><template><tr>",
      "<table><svg><foreignObject><col></foreignObject><![CDATA[><iframe src=x>]]>",
      "<svg><foreignObject><svg></p><style><img><iframe src=x></style>",  // "</p>" old and new
      "<svg><foreignObject><p><b></p>x</foreignObject><![CDATA[><iframe src=x>]]>",  // reopened
      "<svg><desc><b><div></b></desc></svg>",  // the adoption agency moves elements
      "<template><svg><foreignObject></template><iframe src=x>",
      "<table><td><svg><foreignObject><div></td><iframe src=x>",  // ends a cell around it
  };
  for (const char* html : refused) EXPECT_EQ(rewrite_untrusted_html(html, false), "") << html;
  EXPECT_EQ(rewrite_untrusted_html("<select><option>a</select><noscript>x</noscript>", false),
            "<select><option>a</select>");
}

// Every search of the open elements walks them, so their number is bounded: foreign content
// nested deeper than an engine nests is refused, the bound itself is not.
TEST(HtmlRewrite, RefusesForeignContentNestedBeyondTheBound) {
  auto nested = [](int divs) {
    std::string html = "<svg><foreignObject>";
    for (int i = 0; i < divs; ++i) html += "<div>";
    return html + "<p>x";
  };
  EXPECT_EQ(rewrite_untrusted_html(nested(509), false), nested(509));
  EXPECT_EQ(rewrite_untrusted_html(nested(510), false), "");
}

// A "<" before a removed tag is text only because of that tag; joined to what follows the
// removal it would open another tag.
TEST(HtmlRewrite, KeepsALessThanSignBeforeARemovedTagText) {
  const Case cases[] = {
      {"a frame after the removal", "a<<iframe></iframe>iframe src=//x>", "a&lt;iframe src=//x>"},
      {"an end tag, a comment and a question mark after removals",
       "<<embed>/p><<embed><embed>!--x--><<noscript></noscript>?y>", "&lt;/p>&lt;!--x-->&lt;?y>"},
      {"text after the removal", "a<<embed> b<<embed>", "a< b<"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
  EXPECT_EQ(rewrite_untrusted_html("<<link href=x>link rel=preconnect href=//x>", true),
            "&lt;link rel=preconnect href=//x>");
}

// An embed ends foreign content, but the output holds none: what follows is read in the
// foreign content the output keeps open.
TEST(HtmlRewrite, KeepsForeignContentOpenAcrossARemovedEmbed) {
  const Case cases[] = {
      {"a style read as svg", "<svg><embed src=x><style><img><iframe src=//x></iframe></style>",
       "<svg><style><img></style>"},
      {"CDATA in MathML", "<math><embed><![CDATA[<iframe src=//x>]]>",
       "<math><![CDATA[<iframe src=//x>]]>"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
}

// An engine's look-ahead for resources knows no foreign content: it takes a foreign link for a
// link and reads a CDATA section as a bogus comment up to the first ">", then as markup.
TEST(HtmlRewrite, LeavesNoLinkForTheLookAheadOfAnEngine) {
  const Case cases[] = {
      {"svg", "<svg><link rel=preconnect href=//x/><link rel=icon href=y></svg>",
       "<svg><link rel=icon href=y></svg>"},
      {"MathML, open", "<math><link rel=preload href=//x>t</math>", "<math>t</math>"},
      {"CDATA without links", "<svg><![CDATA[>a<b]]></svg>", "<svg><![CDATA[>a<b]]></svg>"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
  for (const char* html : {"<svg><![CDATA[><link rel=preconnect href=//x>]]></svg>",
                           "<math><![CDATA[<LINK rel=stylesheet>", "<svg><![CDATA[<link"}) {
    EXPECT_EQ(rewrite_untrusted_html(html, false), "") << html;
  }
}

// Classic select parsing ignores a style start tag, so a select's end tag and a link after it
// are live there, while newer engines read them as the style's text.
TEST(HtmlRewrite, RefusesAStyleInsideASelect) {
  EXPECT_EQ(rewrite_untrusted_html(
                "<select><style></select><link rel=preconnect href=//x></style></select>", false),
            "");
  EXPECT_EQ(rewrite_untrusted_html("<select></select><style><link rel=preconnect></style>", false),
            "<select></select><style><link rel=preconnect></style>");
}

// An svg start tag at annotation-xml makes an SVG element, whose desc, title and foreignObject
// hold HTML again, whatever the annotation's encoding says.
TEST(HtmlRewrite, RemovesWhatHtmlHoldsInsideAnSvgWithinAnnotationXml) {
  const Case cases[] = {
      {"desc", "<math><annotation-xml><svg><desc><link rel=preconnect href=//x>d</desc>",
       "<math><annotation-xml><svg><desc>d</desc>"},
      {"foreignObject of an HTML annotation",
       "<math><annotation-xml encoding=text/html><svg><foreignObject><iframe src=x></iframe>"
       "<embed src=y><noscript>n</noscript>f",
       "<math><annotation-xml encoding=text/html><svg><foreignObject>f"},
      {"title with a template", "<math><annotation-xml><svg><title><template shadowrootmode=open>",
       R"(<math><annotation-xml><svg><title><template data-tessary-shadowrootmode="open">)"},
      {"an svg element's own link stays", "<math><annotation-xml><svg><link/></svg>",
       "<math><annotation-xml><svg><link/></svg>"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
  EXPECT_EQ(rewrite_untrusted_html(
                "<math><annotation-xml><svg><desc><link rel=stylesheet href=//x></desc>", true),
            "<math><annotation-xml><svg><desc></desc>");
}

// The parser decodes character references in the encoding attribute before comparing it.
TEST(HtmlRewrite, DecodesTheEncodingOfAnnotationXmlBeforeComparingIt) {
  const Case cases[] = {
      {"numeric slash", R"(<math><annotation-xml encoding="text&#47;html"><link rel=preload>x)",
       R"(<math><annotation-xml encoding="text&#47;html">x)"},
      {"hex slash and a closed shadow root",
       "<math><annotation-xml encoding='TEXT&#x2F;HTML'><template shadowrootmode=closed>",
       R"(<math><annotation-xml encoding='TEXT&#x2F;HTML'><template data-tessary-shadowrootmode="closed">)"},
      {"named slash and plus",
       "<math><annotation-xml encoding=application&sol;xhtml&plus;xml><iframe></iframe>a",
       "<math><annotation-xml encoding=application&sol;xhtml&plus;xml>a"},
      {"letters by number", "<math><annotation-xml encoding=&#116;ext/html><embed>b",
       "<math><annotation-xml encoding=&#116;ext/html>b"},
      {"a reference without its semicolon stays text",
       "<math><annotation-xml encoding='text&sol html'><iframe></iframe>",
       "<math><annotation-xml encoding='text&sol html'><iframe></iframe>"},
  };
  expect_all(std::begin(cases), std::end(cases), false);
}

// Integration points hold ordinary HTML: implied end tags, lists, headings and formatting that
// closes where it opened are followed as the parser follows them.
TEST(HtmlRewrite, KeepsWellFormedMarkupAtIntegrationPoints) {
  const char* kept[] = {
      "<svg><foreignObject><div><span><p>Start</p></span></div></foreignObject></svg>",
      "<svg><foreignObject><p>one<p>two<ul><li>a<li><b>b</b></ul><h1>t</h1><h2>u</foreignObject>"
      "</svg>",
      "<svg><desc><a href=#x>a</a><dl><dt>t<dd>d</dl><button>b<button>c</button></desc></svg>",
      "<math><mi><p>x</p></mi><mtext><i>t</i><br><hr></mtext></math>",
      "<svg><title><ruby>r<rt>t<rp>p</ruby><option>o<option>p</title><g/></svg>",
      "<svg><foreignObject><svg><![CDATA[<iframe>]]></svg><![CDATA[<embed>]]></foreignObject>",
      "<svg><desc><p>x</desc></svg><style><iframe></style>",  // end tags the p's element ignores
      "<svg><desc><p>x</td></table></template></svg>y</p></desc></svg>",  // no table around
      "<svg><foreignObject><table><tr><td><p>Start</p></td><td><b>x</b></td></tr></table>"
      "</foreignObject></svg>",
      "<svg><desc><table><thead><tr><th>h<tbody><tr><td>a<td>b<tr><td><table><td>c</table>"
      "</table><p>after</desc></svg>",
      "<math><mi><table><tr><td><svg><foreignObject><table><td>x</table></foreignObject></svg>"
      "</td></tr></table></mi></math>",
  };
  for (const char* html : kept) EXPECT_EQ(rewrite_untrusted_html(html, true), html) << html;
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
      {"a<<iframe></iframe>iframe src=//x><<link rel=stylesheet>link rel=stylesheet>", true},
      {"<svg><foreignObject><table><tr><td><svg><foreignObject></td><iframe src=x></iframe>"
       "<link rel=preconnect><![CDATA[><iframe src=//y></iframe>]]>",
       false},
      {"<svg><desc><table><tr><svg><foreignObject><td><embed src=x><svg></table><iframe></iframe>"
       "</desc><![CDATA[><iframe src=//y></iframe>]]>",
       false},
      {"<math><mi><table><tbody><mtext><iframe></iframe></tbody><td><noscript>n</noscript>"
       "</table></mi><![CDATA[><iframe src=//y></iframe>]]>",
       false},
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

// Nestings of foreign content, integration points and the HTML elements around them, with
// what the rules remove at the leaves, each rewritten and reparsed by an independent parser:
// nothing the rules remove is left, and well-formed nestings are not refused.
TEST(HtmlRewrite, LeavesNothingRemovedInAnyGeneratedNestingOfForeignContent) {
  // `in` is where an author places the element and `into` what its content is: 'h' HTML, 's'
  // SVG, 'm' MathML, 'x' an annotation-xml's foreign content.
  struct Wrapper {
    std::string open;
    std::string close;
    std::string in;
    char into;
    bool refusable = false;  // its reading depends on what is around the foreign content
    bool table = false;      // opens a table
  };
  auto plain = [](std::string name, std::string in, char into) {
    return Wrapper{"<" + name + ">", "</" + name + ">", std::move(in), into};
  };
  // A table cell: its reading depends on a table, template or select around it, and a table
  // opened outside foreign content is not followed.
  auto cell = [](std::string open, std::string close) {
    return Wrapper{std::move(open), std::move(close), "h", 'h', false, true};
  };
  // The spellings of an HTML annotation, and two that are none.
  const std::vector<std::pair<std::string, bool>> encodings = {{"text/html", true},
                                                               {"TEXT/Html", true},
                                                               {"application/xhtml+xml", true},
                                                               {"text&#47;html", true},
                                                               {"text&#x2F;html", true},
                                                               {"text&sol;html", true},
                                                               {"&#116;ext/html", true},
                                                               {"application/xhtml&plus;xml", true},
                                                               {"text/html ", false},
                                                               {"text&sol html", false}};
  auto annotation = [](const std::string& encoding, bool html) {
    return Wrapper{"<annotation-xml encoding=\"" + encoding + "\">", "</annotation-xml>", "m",
                   html ? 'h' : 'x'};
  };
  const std::vector<Wrapper> inner = {plain("svg", "hx", 's'),
                                      plain("math", "h", 'm'),
                                      plain("annotation-xml", "m", 'x'),
                                      annotation("text/html", true),
                                      plain("foreignObject", "s", 'h'),
                                      plain("desc", "s", 'h'),
                                      plain("title", "s", 'h'),
                                      plain("mi", "m", 'h'),
                                      plain("mtext", "m", 'h'),
                                      plain("template", "h", 'h'),
                                      plain("div", "h", 'h'),
                                      plain("mo", "m", 'h'),
                                      plain("mn", "m", 'h'),
                                      plain("ms", "m", 'h'),
                                      cell("<table><tr><td>", "</td></tr></table>"),
                                      cell("<table><tbody><tr><th>", "</th></tr></tbody></table>")};
  std::vector<Wrapper> outer = inner;
  for (const char* name : {"p", "b"}) outer.push_back(plain(name, "h", 'h'));
  for (const char* name : {"table", "select"}) {
    outer.push_back(plain(name, "h", 'h'));
    outer.back().refusable = true;
  }
  const std::string removed =
      "<link rel=preconnect href=//x><link rel=stylesheet href=y><iframe src=//x></iframe>"
      "<object data=x><p>o</p></object><noscript><p>n</p></noscript>"
      "<template shadowrootmode=closed><p>s</p></template><embed src=x>";
  const std::vector<std::string> leaves = {
      removed,
      "<![CDATA[><iframe src=//x></iframe>]]>",
      "<style><img><link rel=preconnect href=//x></style>",
      "<embed src=x><style><img><iframe src=//x></iframe></style>",
  };
  const std::vector<std::string> misnested = {
      "</p>",   "</br>",   "<img>",       "</desc>",  "</foreignObject>", "</table>",
      "</svg>", "</math>", "<p><b></p>x", "<mglyph>", "</div>",           "<font color=red>"};
  const std::string probe = "<![CDATA[><iframe src=//y></iframe>]]><link rel=preload>";

  struct Item {
    std::string html;
    bool all_links;
    bool must_keep;  // well-formed, so not refused
  };
  std::vector<Item> items;
  auto add = [&](const std::vector<const Wrapper*>& chain, const std::string& middle, bool closed) {
    // Well-formed: each element where authors place it, nothing read differently around the
    // foreign content, the leaf in HTML and everything closed.
    std::string html;
    bool well_formed = closed;
    char context = 'h';
    bool foreign = false;       // inside foreign content
    bool table_around = false;  // a table, template or select that a table inside depends on
    for (const Wrapper* w : chain) {
      html += w->open;
      well_formed = well_formed && w->in.find(context) != std::string::npos &&
                    !(w->refusable && w != chain.front()) && w->open != "<select>" &&
                    !(w->table && table_around);
      if (w->table || w->refusable || w->open == "<template>") {
        table_around = table_around || !foreign || !w->table;
      }
      foreign = foreign || w->into != 'h';
      context = w->into;
    }
    well_formed = well_formed && context == 'h';
    html += middle;
    if (closed) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) html += (*it)->close;
      html += probe;
    }
    items.push_back({html, items.size() % 2 == 1, well_formed});
  };
  // The wrappers that switch between HTML and foreign content, for the deeper nestings.
  const std::vector<Wrapper> deep = {inner[0], inner[1], inner[2], inner[3],  inner[4],
                                     inner[5], inner[7], inner[9], inner[10], inner[14]};
  for (const Wrapper& a : outer) {
    for (const std::string& leaf : leaves) {
      for (const bool closed : {false, true}) add({&a}, leaf, closed);
    }
    for (const Wrapper& b : inner) {
      for (const std::string& leaf : leaves) {
        for (const bool closed : {false, true}) add({&a, &b}, leaf, closed);
      }
      for (const std::string& m : misnested) add({&a, &b}, m + removed, false);
      for (const Wrapper& c : deep) {
        for (const bool closed : {false, true}) add({&a, &b, &c}, removed, closed);
        add({&a, &b, &c}, leaves[1], false);
      }
    }
  }
  // Four deep, below the outer elements that matter most.
  for (const Wrapper& a : {inner[0], inner[1], inner[10], outer[outer.size() - 2]}) {
    for (const Wrapper& b : deep) {
      for (const Wrapper& c : deep) {
        for (const Wrapper& d : deep) add({&a, &b, &c, &d}, removed, false);
      }
    }
  }
  for (const auto& [encoding, html] : encodings) {
    const Wrapper math = plain("math", "h", 'm');
    const Wrapper ann = annotation(encoding, html);
    for (const Wrapper& c : deep) {
      for (const std::string& leaf : leaves) {
        for (const bool closed : {false, true}) add({&math, &ann, &c}, leaf, closed);
      }
      for (const Wrapper& d : deep) {
        for (const bool closed : {false, true}) add({&math, &ann, &c, &d}, removed, closed);
      }
    }
  }

  std::string input;
  std::size_t refused_well_formed = 0;
  for (const Item& item : items) {
    const std::string out = rewrite_untrusted_html(item.html, item.all_links);
    if (item.must_keep && out.empty() && refused_well_formed++ < 20) {
      ADD_FAILURE() << "refused: " << item.html;
    }
    input.push_back(item.all_links ? '1' : '0');
    input.append(out);
    input.push_back('\0');
  }
  const auto out = reparse(input);
  if (!out)
    GTEST_SKIP() << "/usr/bin/python3 or python3-html5lib is missing: run scripts/setup-deps";
  std::istringstream lines(*out);
  std::size_t failures = 0;
  for (const Item& item : items) {
    std::string line;
    std::getline(lines, line);
    if (line != "ok" && failures++ < 20) {
      ADD_FAILURE() << line << " left by " << item.html << "\n-> "
                    << rewrite_untrusted_html(item.html, item.all_links);
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << items.size();
  EXPECT_EQ(refused_well_formed, 0u);

  // Where the nesting is well-formed, the output's tree is the input's without what the rules
  // remove, node for node.
  std::string pairs;
  for (const Item& item : items) {
    if (!item.must_keep) continue;
    pairs.push_back(item.all_links ? '1' : '0');
    pairs += item.html;
    pairs.push_back('\x1f');
    pairs += rewrite_untrusted_html(item.html, item.all_links);
    pairs.push_back('\0');
  }
  const auto agreed = reparse(pairs, "agree");
  ASSERT_TRUE(agreed);
  std::istringstream agreement(*agreed);
  failures = 0;
  for (const Item& item : items) {
    if (!item.must_keep) continue;
    std::string line;
    std::getline(agreement, line);
    if (line != "ok" && failures++ < 5) ADD_FAILURE() << item.html << "\n" << line;
  }
  EXPECT_EQ(failures, 0u);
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
