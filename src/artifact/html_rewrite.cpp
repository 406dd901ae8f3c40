#include "artifact/html_rewrite.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::artifact {
namespace {

using std::string_view_literals::operator""sv;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, name) != names.end();
}

constexpr std::array kHintTokens = {"preload"sv,    "prefetch"sv,     "prerender"sv,
                                    "preconnect"sv, "dns-prefetch"sv, "modulepreload"sv};

// Start tags that end foreign content.
constexpr std::array kBreakout = {
    "b"sv,       "big"sv,   "blockquote"sv, "body"sv,   "br"sv,     "center"sv, "code"sv, "dd"sv,
    "div"sv,     "dl"sv,    "dt"sv,         "em"sv,     "embed"sv,  "h1"sv,     "h2"sv,   "h3"sv,
    "h4"sv,      "h5"sv,    "h6"sv,         "head"sv,   "hr"sv,     "i"sv,      "img"sv,  "li"sv,
    "listing"sv, "menu"sv,  "meta"sv,       "nobr"sv,   "ol"sv,     "p"sv,      "pre"sv,  "ruby"sv,
    "s"sv,       "small"sv, "span"sv,       "strong"sv, "strike"sv, "sub"sv,    "sup"sv,  "table"sv,
    "tt"sv,      "u"sv,     "ul"sv,         "var"sv};

// Start tags whose effect on the open elements depends on a form or select that may enclose
// the foreign content, on text (a column group ends at it), or that engines parse differently
// there; refused in it.
constexpr std::array kRefusedInForeign = {"caption"sv,  "col"sv,    "colgroup"sv, "form"sv,
                                          "frameset"sv, "search"sv, "select"sv};

// The parts of a table that an integration point follows: a table and its sections, rows and
// cells.
constexpr std::array kTableParts = {"table"sv, "tbody"sv, "td"sv, "tfoot"sv,
                                    "th"sv,    "thead"sv, "tr"sv};

// End tags that a table enclosing the foreign content may take.
constexpr std::array kTableEnds = {"caption"sv, "col"sv,   "colgroup"sv, "table"sv, "tbody"sv,
                                   "td"sv,      "tfoot"sv, "th"sv,       "thead"sv, "tr"sv};

// Start tags that first close an open p element.
constexpr std::array kClosesP = {
    "address"sv, "article"sv, "aside"sv,   "blockquote"sv, "center"sv,   "details"sv,
    "dialog"sv,  "dir"sv,     "div"sv,     "dl"sv,         "fieldset"sv, "figcaption"sv,
    "figure"sv,  "footer"sv,  "h1"sv,      "h2"sv,         "h3"sv,       "h4"sv,
    "h5"sv,      "h6"sv,      "header"sv,  "hgroup"sv,     "hr"sv,       "listing"sv,
    "main"sv,    "menu"sv,    "nav"sv,     "ol"sv,         "p"sv,        "plaintext"sv,
    "pre"sv,     "section"sv, "summary"sv, "ul"sv,         "xmp"sv};

// End tags of elements that close only when they are in scope.
constexpr std::array kBlockEnds = {
    "address"sv,  "applet"sv,     "article"sv, "aside"sv,   "blockquote"sv, "button"sv,
    "center"sv,   "details"sv,    "dialog"sv,  "dir"sv,     "div"sv,        "dl"sv,
    "fieldset"sv, "figcaption"sv, "figure"sv,  "footer"sv,  "header"sv,     "hgroup"sv,
    "listing"sv,  "main"sv,       "marquee"sv, "menu"sv,    "nav"sv,        "ol"sv,
    "pre"sv,      "search"sv,     "section"sv, "summary"sv, "ul"sv};

constexpr std::array kHeadings = {"h1"sv, "h2"sv, "h3"sv, "h4"sv, "h5"sv, "h6"sv};

constexpr std::array kFormatting = {"a"sv,      "b"sv,      "big"sv,  "code"sv, "em"sv,
                                    "font"sv,   "i"sv,      "nobr"sv, "s"sv,    "small"sv,
                                    "strike"sv, "strong"sv, "tt"sv,   "u"sv};

// Elements whose end tag is implied by what follows.
constexpr std::array kImpliedEnd = {"dd"sv, "dt"sv, "li"sv, "optgroup"sv, "option"sv,
                                    "p"sv,  "rb"sv, "rp"sv, "rt"sv,       "rtc"sv};

// HTML elements that bound a search of the open elements for an element to close.
constexpr std::array kSpecial = {
    "address"sv,    "applet"sv,   "area"sv,       "article"sv,  "aside"sv,   "base"sv,
    "basefont"sv,   "bgsound"sv,  "blockquote"sv, "body"sv,     "br"sv,      "button"sv,
    "caption"sv,    "center"sv,   "col"sv,        "colgroup"sv, "dd"sv,      "details"sv,
    "dir"sv,        "div"sv,      "dl"sv,         "dt"sv,       "embed"sv,   "fieldset"sv,
    "figcaption"sv, "figure"sv,   "footer"sv,     "form"sv,     "frame"sv,   "frameset"sv,
    "h1"sv,         "h2"sv,       "h3"sv,         "h4"sv,       "h5"sv,      "h6"sv,
    "head"sv,       "header"sv,   "hgroup"sv,     "hr"sv,       "html"sv,    "iframe"sv,
    "img"sv,        "input"sv,    "keygen"sv,     "li"sv,       "link"sv,    "listing"sv,
    "main"sv,       "marquee"sv,  "menu"sv,       "meta"sv,     "nav"sv,     "noembed"sv,
    "noframes"sv,   "noscript"sv, "object"sv,     "ol"sv,       "p"sv,       "param"sv,
    "plaintext"sv,  "pre"sv,      "script"sv,     "search"sv,   "section"sv, "select"sv,
    "source"sv,     "style"sv,    "summary"sv,    "table"sv,    "tbody"sv,   "td"sv,
    "template"sv,   "textarea"sv, "tfoot"sv,      "th"sv,       "thead"sv,   "title"sv,
    "tr"sv,         "track"sv,    "ul"sv,         "wbr"sv,      "xmp"sv};

// HTML elements that bound the default scope.
constexpr std::array kScopeMarkers = {"applet"sv,  "caption"sv,  "html"sv,
                                      "marquee"sv, "object"sv,   "table"sv,
                                      "td"sv,      "template"sv, "th"sv};

// Start tags that leave no element open (void elements, and those the parser ignores here).
constexpr std::array kNoElementLeft = {
    "area"sv,  "base"sv, "basefont"sv, "bgsound"sv, "body"sv,  "br"sv,  "col"sv,   "embed"sv,
    "frame"sv, "head"sv, "hr"sv,       "html"sv,    "image"sv, "img"sv, "input"sv, "keygen"sv,
    "link"sv,  "meta"sv, "param"sv,    "source"sv,  "track"sv, "wbr"sv};

// End tags of elements that are never open in HTML content while foreign content is: the
// foreign roots, void and raw text elements, and those the parser keeps open to the end.
constexpr std::array kNeverOpenOutside = {
    "area"sv,     "base"sv,   "basefont"sv, "bgsound"sv, "body"sv,   "col"sv,     "embed"sv,
    "frame"sv,    "head"sv,   "hr"sv,       "html"sv,    "iframe"sv, "image"sv,   "img"sv,
    "input"sv,    "keygen"sv, "link"sv,     "math"sv,    "meta"sv,   "noembed"sv, "noframes"sv,
    "noscript"sv, "param"sv,  "script"sv,   "source"sv,  "style"sv,  "svg"sv,     "textarea"sv,
    "title"sv,    "track"sv,  "wbr"sv,      "xmp"sv};

// Start tags a select may ignore or honour depending on the engine, which changes how what
// follows is tokenized.
constexpr std::array kUnsureInSelect = {"iframe"sv,   "math"sv,      "noembed"sv, "noframes"sv,
                                        "noscript"sv, "plaintext"sv, "style"sv,   "svg"sv,
                                        "title"sv,    "xmp"sv};

struct Attr {
  std::size_t lead = 0;    // where the white space before the attribute starts
  std::size_t begin = 0;   // the name's first byte
  std::size_t end = 0;     // after the value (or the name)
  std::string name;        // ASCII-lowercased
  std::string_view value;  // raw, character references undecoded
};

struct Tag {
  std::size_t begin = 0;
  std::size_t end = 0;  // after ">"; npos when the input ends inside the tag
  std::string name;     // ASCII-lowercased
  bool end_tag = false;
  bool self_closing = false;
  std::vector<Attr> attrs;

  const Attr* attr(std::string_view wanted) const {
    for (const Attr& a : attrs) {
      if (a.name == wanted) return &a;
    }
    return nullptr;
  }
};

// Tokenizes one tag starting at `begin` ("<" or "</" followed by a letter).
Tag parse_tag(std::string_view s, std::size_t begin) {
  Tag tag;
  tag.begin = begin;
  std::size_t p = begin + 1;
  if (s[p] == '/') {
    tag.end_tag = true;
    ++p;
  }
  const std::size_t name_begin = p;
  while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  tag.name.resize(p - name_begin);
  for (std::size_t i = name_begin; i < p; ++i) tag.name[i - name_begin] = lower(s[i]);
  const auto npos = std::string_view::npos;
  while (true) {
    const std::size_t lead = p;
    while (p < s.size() && is_space(s[p])) ++p;
    if (p >= s.size()) break;
    if (s[p] == '>') {
      tag.end = p + 1;
      return tag;
    }
    if (s[p] == '/') {
      ++p;
      if (p < s.size() && s[p] == '>') {
        tag.self_closing = true;
        tag.end = p + 1;
        return tag;
      }
      continue;
    }
    Attr a;
    a.lead = lead;
    a.begin = p;
    ++p;  // the first character belongs to the name, even "="
    while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    a.name.resize(p - a.begin);
    for (std::size_t i = a.begin; i < p; ++i) a.name[i - a.begin] = lower(s[i]);
    a.end = p;
    std::size_t q = p;
    while (q < s.size() && is_space(s[q])) ++q;
    if (q < s.size() && s[q] == '=') {
      ++q;
      while (q < s.size() && is_space(s[q])) ++q;
      if (q >= s.size()) break;
      if (s[q] == '"' || s[q] == '\'') {
        const std::size_t close = s.find(s[q], q + 1);
        if (close == npos) break;
        a.value = s.substr(q + 1, close - q - 1);
        p = close + 1;
      } else if (s[q] == '>') {
        p = q;
      } else {
        const std::size_t vbegin = q;
        while (q < s.size() && !is_space(s[q]) && s[q] != '>') ++q;
        a.value = s.substr(vbegin, q - vbegin);
        p = q;
      }
      a.end = p;
    }
    tag.attrs.push_back(std::move(a));
  }
  tag.end = npos;
  return tag;
}

// Whether `s` at `p` holds "</name" followed by white space, "/" or ">" (name ASCII-lowercase).
bool end_tag_at(std::string_view s, std::size_t p, std::string_view name) {
  if (p + 2 + name.size() >= s.size() + 1) return false;
  if (s[p] != '<' || s[p + 1] != '/') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(s[p + 2 + i]) != name[i]) return false;
  }
  const std::size_t after = p + 2 + name.size();
  if (after >= s.size()) return false;
  const char c = s[after];
  return is_space(c) || c == '/' || c == '>';
}

// The start of the raw text or RCDATA end tag of `name` at or after `p`, or npos.
std::size_t find_raw_end(std::string_view s, std::size_t p, std::string_view name) {
  while (true) {
    p = s.find("</", p);
    if (p == std::string_view::npos) return p;
    if (end_tag_at(s, p, name)) return p;
    p += 2;
  }
}

bool word_at(std::string_view s, std::size_t p, std::string_view word) {
  if (p + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[p + i]) != word[i]) return false;
  }
  return true;
}

// The start of the script's end tag at or after `p`, following the escapes of script data.
std::size_t find_script_end(std::string_view s, std::size_t p) {
  enum class State { kData, kEscaped, kEscDash, kEscDashDash, kDouble, kDblDash, kDblDashDash };
  State st = State::kData;
  const std::size_t n = s.size();
  auto delim = [&](std::size_t i) {
    return i < n && (is_space(s[i]) || s[i] == '/' || s[i] == '>');
  };
  while (p < n) {
    const char c = s[p];
    switch (st) {
      case State::kData: {
        const void* lt = std::memchr(s.data() + p, '<', n - p);
        if (lt == nullptr) return std::string_view::npos;
        p = static_cast<const char*>(lt) - s.data();
        if (end_tag_at(s, p, "script")) return p;
        if (s.compare(p, 4, "<!--") == 0) {
          st = State::kEscDashDash;
          p += 4;
        } else {
          ++p;
        }
        continue;
      }
      case State::kEscaped:
      case State::kEscDash:
      case State::kEscDashDash:
        if (c == '-') {
          st = st == State::kEscaped ? State::kEscDash : State::kEscDashDash;
          ++p;
        } else if (c == '<') {
          if (end_tag_at(s, p, "script")) return p;
          if (word_at(s, p + 1, "script") && delim(p + 7)) {
            st = State::kDouble;
            p += 7;
          } else {
            st = State::kEscaped;
            ++p;
          }
        } else if (c == '>' && st == State::kEscDashDash) {
          st = State::kData;
          ++p;
        } else {
          st = State::kEscaped;
          ++p;
        }
        continue;
      case State::kDouble:
      case State::kDblDash:
      case State::kDblDashDash:
        if (c == '-') {
          st = st == State::kDouble ? State::kDblDash : State::kDblDashDash;
          ++p;
        } else if (c == '<') {
          if (s.compare(p + 1, 1, "/") == 0 && word_at(s, p + 2, "script") && delim(p + 8)) {
            st = State::kEscaped;
            p += 8;
          } else {
            st = State::kDouble;
            ++p;
          }
        } else if (c == '>' && st == State::kDblDashDash) {
          st = State::kData;
          ++p;
        } else {
          st = State::kDouble;
          ++p;
        }
        continue;
    }
  }
  return std::string_view::npos;
}

// The named character references whose text is ASCII (a rule compares decoded values with ASCII
// words, so no other reference can make a value match), no-break space (a separator of rel words
// here), and the legacy ones among them that may stand without ";".
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kNamedReferences = {{
    {"AMP", "&"},       {"AMP;", "&"},          {"DiacriticalGrave;", "`"},
    {"GT", ">"},        {"GT;", ">"},           {"Hat;", "^"},
    {"LT", "<"},        {"LT;", "<"},           {"NewLine;", "\n"},
    {"QUOT", "\""},     {"QUOT;", "\""},        {"Tab;", "\t"},
    {"UnderBar;", "_"}, {"VerticalLine;", "|"}, {"amp", "&"},
    {"amp;", "&"},      {"apos;", "'"},         {"ast;", "*"},
    {"bsol;", "\\"},    {"colon;", ":"},        {"comma;", ","},
    {"commat;", "@"},   {"dollar;", "$"},       {"equals;", "="},
    {"excl;", "!"},     {"fjlig;", "fj"},       {"grave;", "`"},
    {"gt", ">"},        {"gt;", ">"},           {"lbrace;", "{"},
    {"lbrack;", "["},   {"lcub;", "{"},         {"lowbar;", "_"},
    {"lpar;", "("},     {"lsqb;", "["},         {"lt", "<"},
    {"lt;", "<"},       {"midast;", "*"},       {"num;", "#"},
    {"percnt;", "%"},   {"period;", "."},       {"plus;", "+"},
    {"quest;", "?"},    {"quot", "\""},         {"quot;", "\""},
    {"rbrace;", "}"},   {"rbrack;", "]"},       {"rcub;", "}"},
    {"rpar;", ")"},     {"rsqb;", "]"},         {"semi;", ";"},
    {"sol;", "/"},      {"verbar;", "|"},       {"vert;", "|"},
    {"nbsp", "\u00a0"}, {"nbsp;", "\u00a0"},
}};

// An attribute value with its character references decoded as the tokenizer decodes them, as
// far as a comparison with ASCII words can tell: every numeric reference and the named ones
// above. Any other named reference stays as written, which matches no ASCII word either.
std::string decode_value(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    if (i + 1 < v.size() && v[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
      if (hex) ++j;
      const std::size_t digits = j;
      std::uint32_t value = 0;
      while (j < v.size()) {
        const int d = text::hex_digit_value(v[j]);
        if (d < 0 || (!hex && d >= 10)) break;
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
        ++j;
      }
      if (j == digits) {
        out += v[i++];
        continue;
      }
      if (j < v.size() && v[j] == ';') ++j;
      char32_t c = value;
      if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
      // The C1 range maps to windows-1252, none of whose characters is ASCII.
      if (c >= 0x80 && c <= 0x9F) c = 0xFFFD;
      text::utf8_append(out, c);
      i = j;
      continue;
    }
    // The longest name that matches, as the tokenizer takes it.
    const std::string_view rest = v.substr(i + 1);
    const std::pair<std::string_view, std::string_view>* match = nullptr;
    for (const auto& entry : kNamedReferences) {
      if (rest.starts_with(entry.first) &&
          (match == nullptr || entry.first.size() > match->first.size())) {
        match = &entry;
      }
    }
    if (match != nullptr) {
      // In a value, a legacy reference without ";" before "=" or a letter or digit stays.
      const std::size_t after = i + 1 + match->first.size();
      if (match->first.back() != ';' && after < v.size() &&
          (v[after] == '=' || text::is_ascii_alnum(v[after]))) {
        match = nullptr;
      } else {
        out += match->second;
        i = after;
        continue;
      }
    }
    out += v[i++];
  }
  return out;
}

bool has_hint_token(std::string_view raw_rel) {
  const std::string rel = decode_value(raw_rel);
  std::string word;
  auto is_hint = [&] {
    for (char& c : word) c = lower(c);
    return one_of(word, kHintTokens);
  };
  std::size_t pos = 0;
  while (pos < rel.size()) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(rel, pos);
    if (text::is_white_space(c)) {
      if (is_hint()) return true;
      word.clear();
    } else {
      word.append(rel, at, pos - at);
    }
  }
  return is_hint();
}

enum class Ns { kHtml, kSvg, kMath };

// An open element inside foreign content: the foreign elements from the outermost svg or math
// element on, and the HTML elements at their integration points.
struct Frame {
  Ns ns;
  std::string name;         // ASCII-lowercased
  bool html_point = false;  // an HTML integration point
  bool text_point = false;  // a MathML text integration point
};

bool integration(const Frame& f) { return f.html_point || f.text_point; }
bool is_html(const Frame& f, std::string_view name) { return f.ns == Ns::kHtml && f.name == name; }

// The foreign elements that bound every scope and every search for an element to close.
bool foreign_marker(const Frame& f) {
  if (f.ns == Ns::kMath) {
    return f.name == "mi" || f.name == "mo" || f.name == "mn" || f.name == "ms" ||
           f.name == "mtext" || f.name == "annotation-xml";
  }
  return f.ns == Ns::kSvg && (f.name == "foreignobject" || f.name == "desc" || f.name == "title");
}

bool special(const Frame& f) {
  return f.ns == Ns::kHtml ? one_of(f.name, kSpecial) : foreign_marker(f);
}

enum class Scope { kDefault, kButton, kListItem };

bool bounds_scope(const Frame& f, Scope scope) {
  if (f.ns != Ns::kHtml) return foreign_marker(f);
  if (one_of(f.name, kScopeMarkers)) return true;
  if (scope == Scope::kButton) return f.name == "button";
  if (scope == Scope::kListItem) return f.name == "ol" || f.name == "ul";
  return false;
}

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// Tokenizes the input as a browser does and follows the open elements as its tree builder does
// wherever the tokenizer or the rules depend on them: inside foreign content, which holds
// CDATA sections and elements of other namespaces, and at its integration points, where HTML
// takes over again. Outside foreign content only the open select and the removed object matter.
class Rewriter {
 public:
  Rewriter(std::string_view s, bool all_links) : s_(s), all_links_(all_links) {}

  std::optional<std::string> run() {
    const std::size_t n = s_.size();
    std::size_t p = 0;
    while (p < n) {
      const void* lt = std::memchr(s_.data() + p, '<', n - p);
      if (lt == nullptr) break;
      p = static_cast<const char*>(lt) - s_.data();
      if (p + 1 >= n) break;
      const char c = s_[p + 1];
      std::optional<std::size_t> next;
      if (is_alpha(c) || (c == '/' && p + 2 < n && is_alpha(s_[p + 2]))) {
        Tag tag = parse_tag(s_, p);
        if (tag.end == std::string_view::npos) {
          // A browser drops a tag the input ends in.
          if (!removing()) edits_.push_back({p, n, {}});
          p = n;
          break;
        }
        next = tag.end_tag ? end_tag(tag) : start_tag(tag);
      } else if (c == '!') {
        next = markup_declaration(p);
      } else if (c == '?') {
        next = bogus_comment_end(p + 2);
      } else if (c == '/' && p + 2 < n && s_[p + 2] == '>') {
        next = p + 3;
      } else if (c == '/') {
        next = bogus_comment_end(p + 2);
      } else {
        next = p + 1;
      }
      // Searches of the open elements take time in their number, so foreign content holding
      // more than kMaxOpen open elements is refused.
      if (stack_.size() > kMaxOpen) next.reset();
      if (!next) {
        // Inside a removed object nothing that follows is needed: the removal runs to the end.
        if (!removing()) return std::nullopt;
        break;
      }
      p = *next;
    }
    if (removing()) edits_.push_back({remove_from_, n, {}});
    return assemble();
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;
  static constexpr std::size_t kMaxOpen = 512;

  bool removing() const { return remove_from_ != kNone; }

  std::size_t bogus_comment_end(std::size_t p) const {
    const std::size_t close = s_.find('>', p);
    return close == kNone ? s_.size() : close + 1;
  }

  std::optional<std::size_t> markup_declaration(std::size_t p) const {
    if (s_.compare(p, 4, "<!--") == 0) {
      std::size_t q = p + 4;
      if (q < s_.size() && s_[q] == '>') return q + 1;
      if (s_.compare(q, 2, "->") == 0) return q + 2;
      // The first "--" followed by ">" or "!>"; a longer run of dashes ends at its last two.
      for (std::size_t d = s_.find("--", q); d != kNone; d = s_.find("--", d + 1)) {
        if (d + 2 < s_.size() && s_[d + 2] == '>') return d + 3;
        if (s_.compare(d + 2, 2, "!>") == 0) return d + 4;
      }
      return s_.size();
    }
    // A CDATA section exists only where the current node is a foreign element. An engine's
    // look-ahead for resources reads it as a bogus comment that ends at the first ">" and the
    // rest as markup, so a section holding a link is refused.
    if (s_.compare(p, 9, "<![CDATA[") == 0 && !stack_.empty() && stack_.back().ns != Ns::kHtml) {
      std::size_t close = s_.find("]]>", p + 9);
      close = close == kNone ? s_.size() : close + 3;
      for (std::size_t lt = s_.find('<', p + 9); lt < close; lt = s_.find('<', lt + 1)) {
        if (word_at(s_, lt + 1, "link")) return std::nullopt;
      }
      return close;
    }
    return bogus_comment_end(p + 2);
  }

  void begin_removal(std::size_t at) {
    if (!removing()) remove_from_ = at;
  }
  void end_removal(std::size_t at) {
    edits_.push_back({remove_from_, at, {}});
    remove_from_ = kNone;
  }

  // Skips raw text up to its end tag; returns where tokenizing resumes.
  std::size_t skip_raw(std::size_t end_begin) {
    if (end_begin == kNone) return s_.size();
    Tag close = parse_tag(s_, end_begin);
    return close.end == kNone ? s_.size() : close.end;
  }

  // --- The open elements inside foreign content ---

  // The innermost open HTML element that `match` accepts, in `scope`; kNone when a boundary
  // comes first. `unknown_` is set when the search leaves the foreign content, whose
  // surroundings are not followed.
  template <class Match>
  std::size_t in_scope_if(Match match, Scope scope) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (f.ns == Ns::kHtml && match(f.name)) return i;
      if (bounds_scope(f, scope)) return kNone;
    }
    unknown_ = true;
    return kNone;
  }
  std::size_t in_scope(std::string_view name, Scope scope = Scope::kDefault) {
    return in_scope_if([name](std::string_view n) { return n == name; }, scope);
  }

  // Pops the open elements down to and including the one at `i`. A formatting element popped
  // with others would be reopened by the next text or tag; that is not followed, so it fails,
  // unless `i` is an element whose end forgets the formatting inside it.
  bool pop_to(std::size_t i) {
    const Frame& target = stack_[i];
    const bool forgets =
        target.ns == Ns::kHtml &&
        (target.name == "object" || target.name == "applet" || target.name == "marquee" ||
         target.name == "template" || target.name == "td" || target.name == "th");
    for (std::size_t j = i + 1; j < stack_.size() && !forgets; ++j) {
      if (stack_[j].ns == Ns::kHtml && one_of(stack_[j].name, kFormatting)) return false;
    }
    stack_.resize(i);
    return true;
  }

  void generate_implied_end_tags(std::string_view except = {}) {
    while (!stack_.empty() && stack_.back().ns == Ns::kHtml &&
           one_of(stack_.back().name, kImpliedEnd) && stack_.back().name != except) {
      stack_.pop_back();
    }
  }

  // Closes an open p element in button scope, if there is one.
  bool close_p() {
    const std::size_t i = in_scope("p", Scope::kButton);
    if (unknown_) return false;
    if (i == kNone) return true;
    generate_implied_end_tags("p");
    return pop_to(i);
  }

  // --- Tables opened inside foreign content ---

  // The insertion mode as far as the table rules need it: the innermost open table part
  // decides it, as when the parser resets the mode. kOther stands for every mode whose
  // handling of table parts is not followed: a template or select above the table, or a table
  // or template around the foreign content.
  enum class Mode { kBody, kTable, kTableBody, kRow, kCell, kOther };

  Mode mode() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (f.ns != Ns::kHtml) continue;
      if (f.name == "td" || f.name == "th") return Mode::kCell;
      if (f.name == "tr") return Mode::kRow;
      if (f.name == "tbody" || f.name == "thead" || f.name == "tfoot") return Mode::kTableBody;
      if (f.name == "table") return Mode::kTable;
      if (f.name == "template" || f.name == "select") return Mode::kOther;
    }
    return outer_table_or_template_ ? Mode::kOther : Mode::kBody;
  }

  // The innermost open HTML element accepted by `match` in table scope, or kNone.
  template <class Match>
  std::size_t in_table_scope_if(Match match) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (f.ns != Ns::kHtml) continue;
      if (match(f.name)) return i;
      if (f.name == "table" || f.name == "template") return kNone;
    }
    return kNone;
  }
  std::size_t in_table_scope(std::string_view name) const {
    return in_table_scope_if([name](std::string_view n) { return n == name; });
  }
  static bool is_section(std::string_view n) {
    return n == "tbody" || n == "thead" || n == "tfoot";
  }

  // Pops the open elements above the innermost one `keep` accepts (a table, section or row),
  // as the parser clears the stack back to its context. Fails where a formatting element would
  // be popped, which the next text would reopen.
  template <class Keep>
  bool clear_back_to_if(Keep keep) {
    std::size_t c = stack_.size();
    while (c-- > 0) {
      const Frame& f = stack_[c];
      if (f.ns == Ns::kHtml && (keep(f.name) || f.name == "template")) break;
    }
    if (c == kNone) return false;
    for (std::size_t j = c + 1; j < stack_.size(); ++j) {
      if (stack_[j].ns == Ns::kHtml && one_of(stack_[j].name, kFormatting)) return false;
    }
    stack_.resize(c + 1);
    return true;
  }
  bool clear_back_to(std::string_view name) {
    return clear_back_to_if([name](std::string_view n) { return n == name; });
  }

  bool close_cell() {
    const std::size_t i =
        in_table_scope_if([](std::string_view n) { return n == "td" || n == "th"; });
    if (i == kNone) return false;
    generate_implied_end_tags();
    return pop_to(i);
  }
  bool close_row() {
    if (!clear_back_to("tr")) return false;
    stack_.pop_back();
    return true;
  }
  bool close_section() {
    if (!clear_back_to_if(is_section)) return false;
    stack_.pop_back();
    return true;
  }

  // A start tag of a table part at an integration point; pushes what the parser opens.
  bool table_part_start(std::string_view name) {
    for (int steps = 0; steps < 8; ++steps) {
      const Mode m = mode();
      if (m == Mode::kOther) return false;
      if (m == Mode::kBody || (m == Mode::kCell && name == "table")) {
        if (name != "table") return true;  // ignored outside a table
        // Whether a table closes an open p depends on the document's quirks mode.
        const std::size_t p = in_scope("p", Scope::kButton);
        if (unknown_ || p != kNone) return false;
        stack_.push_back({Ns::kHtml, "table"});
        return true;
      }
      if (name == "table") return false;  // a table start tag inside a table ends it
      if (m == Mode::kCell) {
        if (!close_cell()) return false;
      } else if (m == Mode::kRow) {
        if (name != "td" && name != "th") {
          if (!close_row()) return false;
          continue;
        }
        if (!clear_back_to("tr")) return false;
        stack_.push_back({Ns::kHtml, std::string(name)});
        return true;
      } else if (m == Mode::kTableBody) {
        if (is_section(name)) {
          if (!close_section()) return false;
          continue;
        }
        if (!clear_back_to_if(is_section)) return false;
        stack_.push_back({Ns::kHtml, "tr"});
        if (name == "tr") return true;
      } else {  // in a table
        if (!clear_back_to("table")) return false;
        if (is_section(name)) {
          stack_.push_back({Ns::kHtml, std::string(name)});
          return true;
        }
        stack_.push_back({Ns::kHtml, "tbody"});
      }
    }
    return false;
  }

  // An end tag inside a table opened at an integration point: whether the parser's handling
  // was followed, or nothing when the tag goes on to the body's rules.
  std::optional<bool> table_part_end(std::string_view name) {
    const bool ignored_everywhere = name == "body" || name == "caption" || name == "col" ||
                                    name == "colgroup" || name == "html";
    for (int steps = 0; steps < 8; ++steps) {
      const Mode m = mode();
      if (m == Mode::kBody) return std::nullopt;
      if (m == Mode::kOther) {
        // A table part below a template or select: not followed.
        const bool open = std::ranges::any_of(stack_, [](const Frame& f) {
          return f.ns == Ns::kHtml && one_of(f.name, kTableParts);
        });
        if (open && (one_of(name, kTableParts) || ignored_everywhere)) return false;
        return std::nullopt;
      }
      if (ignored_everywhere) return true;
      if (m == Mode::kCell) {
        if (name == "td" || name == "th") {
          const std::size_t i = in_table_scope(name);
          if (i == kNone) return true;
          generate_implied_end_tags();
          return pop_to(i);
        }
        if (!one_of(name, kTableParts)) return std::nullopt;
        if (in_table_scope(name) == kNone) return true;
        if (!close_cell()) return false;
      } else if (m == Mode::kRow) {
        if (name == "td" || name == "th") return true;
        if (!one_of(name, kTableParts)) return std::nullopt;
        if (is_section(name) && in_table_scope(name) == kNone) return true;
        if (!close_row()) return false;
        if (name == "tr") return true;
      } else if (m == Mode::kTableBody) {
        if (name == "td" || name == "th" || name == "tr") return true;
        if (!one_of(name, kTableParts)) return std::nullopt;
        if (is_section(name) && in_table_scope(name) == kNone) return true;
        if (!close_section()) return false;
        if (name != "table") return true;
      } else {  // in a table
        if (name != "table") return one_of(name, kTableParts) ? std::optional(true) : std::nullopt;
        return pop_to(in_table_scope("table"));
      }
    }
    return false;
  }

  // The formatting element `name` closes or an `a` or `nobr` start tag replaces, as far as the
  // open elements are followed: the simple cases of the adoption agency, and failure for those
  // that move elements. `start` is set for a start tag, which also drops an element that is out
  // of scope.
  bool adopt(std::string_view name, bool start) {
    std::size_t fe = kNone;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (is_html(f, name)) {
        fe = i;
        break;
      }
      if (f.ns == Ns::kHtml && (f.name == "applet" || f.name == "object" || f.name == "marquee" ||
                                f.name == "template")) {
        break;
      }
    }
    if (fe == kNone) return start || any_other_end_tag(name);
    if (fe + 1 == stack_.size()) {
      stack_.pop_back();
      return true;
    }
    bool in_scope = true;
    bool furthest_block = false;
    for (std::size_t i = fe + 1; i < stack_.size(); ++i) {
      if (bounds_scope(stack_[i], Scope::kDefault)) in_scope = false;
      if (special(stack_[i])) furthest_block = true;
    }
    if (!in_scope) {
      if (start) stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(fe));
      return true;
    }
    if (furthest_block) return false;
    return pop_to(fe);
  }

  bool any_other_end_tag(std::string_view name) {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const Frame& f = stack_[i];
      if (is_html(f, name)) {
        generate_implied_end_tags(name);
        return pop_to(i);
      }
      if (special(f)) return true;
    }
    return false;
  }

  // The effect of an HTML start tag on the open elements inside foreign content (the element
  // itself is pushed by the caller).
  bool nested_start(const Tag& tag) {
    const std::string& name = tag.name;
    if (one_of(name, kRefusedInForeign)) return false;
    if (one_of(name, kClosesP) && !close_p()) return false;
    if (one_of(name, kHeadings) && stack_.back().ns == Ns::kHtml &&
        one_of(stack_.back().name, kHeadings)) {
      stack_.pop_back();
    }
    if (name == "li" || name == "dd" || name == "dt") {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        const Frame& f = stack_[i];
        const bool closes =
            name == "li" ? is_html(f, "li") : (is_html(f, "dd") || is_html(f, "dt"));
        if (closes) {
          generate_implied_end_tags(f.name);
          if (!pop_to(i)) return false;
          break;
        }
        if (special(f) && !is_html(f, "address") && !is_html(f, "div") && !is_html(f, "p")) break;
      }
      return close_p();
    }
    if (name == "button") {
      const std::size_t i = in_scope("button");
      if (i != kNone) {
        generate_implied_end_tags();
        return pop_to(i);
      }
      return !unknown_;
    }
    if (name == "a") return adopt("a", true);
    if (name == "nobr") {
      const std::size_t i = in_scope("nobr");
      if (unknown_) return false;
      return i == kNone || adopt("nobr", true);
    }
    if ((name == "option" || name == "optgroup") && is_html(stack_.back(), "option")) {
      stack_.pop_back();
    }
    if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") {
      const std::size_t i = in_scope("ruby");
      if (unknown_) return false;
      if (i != kNone) generate_implied_end_tags(name == "rp" || name == "rt" ? "rtc" : "");
    }
    return true;
  }

  // An end tag whose current node is inside foreign content, by the HTML rules.
  bool nested_end(std::string_view name) {
    if (const auto handled = table_part_end(name)) return *handled;
    // A table or template around the foreign content would take these; without one they find
    // nothing to close.
    if (one_of(name, kTableEnds)) return !outer_table_or_template_ && any_other_end_tag(name);
    if (name == "body" || name == "html" || name == "br") return true;
    if (name == "template") {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (is_html(stack_[i], "template")) return pop_to(i);
      }
      return !outer_table_or_template_;
    }
    if (name == "p") return close_p();
    std::size_t i = kNone;
    if (name == "li") {
      i = in_scope("li", Scope::kListItem);
    } else if (name == "dd" || name == "dt" || one_of(name, kBlockEnds)) {
      i = in_scope(name);
    } else if (one_of(name, kHeadings)) {
      i = in_scope_if([](std::string_view n) { return one_of(n, kHeadings); }, Scope::kDefault);
    } else if (one_of(name, kFormatting)) {
      return adopt(name, false);
    } else {
      return any_other_end_tag(name);
    }
    if (unknown_) return false;
    if (i == kNone) return true;
    const bool implied_only_others = name == "li" || name == "dd" || name == "dt";
    generate_implied_end_tags(implied_only_others ? name : std::string_view());
    return pop_to(i);
  }

  void push_foreign(const Tag& tag, Ns ns) {
    Frame f{ns, tag.name};
    if (ns == Ns::kSvg) {
      f.html_point = tag.name == "foreignobject" || tag.name == "desc" || tag.name == "title";
    } else {
      f.text_point = tag.name == "mi" || tag.name == "mo" || tag.name == "mn" || tag.name == "ms" ||
                     tag.name == "mtext";
      if (tag.name == "annotation-xml") {
        if (const Attr* enc = tag.attr("encoding")) {
          const std::string value = decode_value(enc->value);
          f.html_point = text::ascii_iequal(value, "text/html") ||
                         text::ascii_iequal(value, "application/xhtml+xml");
        }
      }
    }
    stack_.push_back(std::move(f));
  }

  // Whether a start tag at the current node is for the HTML rules (else foreign content's).
  bool html_rules_for(std::string_view name) const {
    const Frame& top = stack_.back();
    if (top.ns == Ns::kHtml || top.html_point) return true;
    if (top.text_point) return name != "mglyph" && name != "malignmark";
    return top.ns == Ns::kMath && top.name == "annotation-xml" && name == "svg";
  }

  bool link_removed(const Tag& tag) const {
    const Attr* rel = tag.attr("rel");
    return all_links_ || (rel != nullptr && has_hint_token(rel->value));
  }

  std::optional<std::size_t> start_tag(Tag& tag) {
    const std::string& name = tag.name;
    unknown_ = false;
    if (!stack_.empty() && !html_rules_for(name)) {
      // The output holds no embed, so none ends the foreign content there.
      if (name == "embed") {
        if (!removing()) edits_.push_back({tag.begin, tag.end, {}});
        return tag.end;
      }
      // A foreign link is no HTML link, but an engine's look-ahead for resources takes it for
      // one; the output holds no such element.
      if (name == "link" && link_removed(tag)) {
        if (!removing()) edits_.push_back({tag.begin, tag.end, {}});
        return tag.end;
      }
      const bool breakout =
          one_of(name, kBreakout) ||
          (name == "font" && (tag.attr("color") || tag.attr("face") || tag.attr("size")));
      if (!breakout) {
        if (!tag.self_closing) push_foreign(tag, stack_.back().ns);
        return tag.end;
      }
      while (!stack_.empty() && stack_.back().ns != Ns::kHtml && !integration(stack_.back())) {
        stack_.pop_back();
      }
    }
    return html_start_tag(tag);
  }

  std::optional<std::size_t> html_start_tag(Tag& tag) {
    const std::string& name = tag.name;
    const bool nested = !stack_.empty();  // at an integration point of foreign content
    if (in_select_ && one_of(name, kUnsureInSelect)) return std::nullopt;
    if (nested && one_of(name, kTableParts)) {
      if (!table_part_start(name)) return std::nullopt;
      return tag.end;
    }
    if (nested && !nested_start(tag)) return std::nullopt;
    if (name == "select") in_select_ = true;
    if (name == "input" || name == "keygen" || name == "textarea") in_select_ = false;
    if (!nested && (name == "table" || name == "template")) outer_table_or_template_ = true;

    if (name == "svg" || name == "math") {
      if (!tag.self_closing) stack_.push_back({name == "svg" ? Ns::kSvg : Ns::kMath, name});
      return tag.end;
    }
    if (name == "iframe" || name == "noscript") {
      begin_removal(tag.begin);
      const bool started = object_depth_ == 0 && remove_from_ == tag.begin;
      const std::size_t resume = skip_raw(find_raw_end(s_, tag.end, name));
      if (started) end_removal(resume);
      return resume;
    }
    if (name == "object") {
      if (object_depth_++ == 0) {
        // What follows the object is read as following what preceded it, the object gone.
        begin_removal(tag.begin);
        saved_stack_ = stack_;
        saved_select_ = in_select_;
        saved_table_or_template_ = outer_table_or_template_;
      }
      if (nested) stack_.push_back({Ns::kHtml, name});
      return tag.end;
    }
    if (name == "embed") {
      if (!removing()) edits_.push_back({tag.begin, tag.end, {}});
      return tag.end;
    }
    if (name == "link") {
      if (!removing() && link_removed(tag)) edits_.push_back({tag.begin, tag.end, {}});
      return tag.end;
    }
    if (name == "template" && !removing()) template_edit(tag);
    if (name == "style" || name == "xmp" || name == "noembed" || name == "noframes" ||
        name == "title" || name == "textarea") {
      return skip_raw(find_raw_end(s_, tag.end, name));
    }
    if (name == "script") return skip_raw(find_script_end(s_, tag.end));
    if (name == "plaintext") return s_.size();
    if (nested && !one_of(name, kNoElementLeft)) stack_.push_back({Ns::kHtml, name});
    return tag.end;
  }

  void template_edit(const Tag& tag) {
    const Attr* mode = nullptr;
    const Attr* data = nullptr;
    for (const Attr& a : tag.attrs) {
      if (a.name == "shadowrootmode" && mode == nullptr) mode = &a;
      if (a.name == "data-tessary-shadowrootmode" && data == nullptr) data = &a;
    }
    if (mode == nullptr) return;
    std::string attribute = "data-tessary-shadowrootmode=\"";
    for (const char c : mode->value) {
      if (c == '"') {
        attribute += "&quot;";
      } else {
        attribute += c;
      }
    }
    attribute += '"';
    const Attr* target = data != nullptr ? data : mode;
    for (const Attr& a : tag.attrs) {
      if (&a == target) {
        edits_.push_back({a.begin, a.end, attribute});
      } else if (a.name == "shadowrootmode") {
        edits_.push_back({a.lead, a.end, {}});
      }
    }
  }

  // Whether a foreign element `name` is open above the innermost HTML element.
  bool foreign_open(std::string_view name) const {
    for (std::size_t i = stack_.size(); i-- > 0 && stack_[i].ns != Ns::kHtml;) {
      if (stack_[i].name == name) return true;
    }
    return false;
  }

  std::optional<std::size_t> end_tag(const Tag& tag) {
    const std::string& name = tag.name;
    unknown_ = false;
    if (name == "object" && object_depth_ > 0 && !foreign_open(name)) return object_end(tag);
    if (stack_.empty()) {
      if (name == "select") in_select_ = false;
      return tag.end;
    }
    if (stack_.back().ns == Ns::kHtml) {
      if (!nested_end(name)) return std::nullopt;
      return tag.end;
    }
    if (name == "p" || name == "br") return foreign_p_or_br(tag);
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].ns == Ns::kHtml) {
        if (!nested_end(name)) return std::nullopt;
        return tag.end;
      }
      if (stack_[i].name == name) {
        stack_.resize(i);
        return tag.end;
      }
    }
    // The end tag goes to the HTML elements around the foreign content. Without a table or
    // template there, or with a boundary inside the foreign content for the other end tags, it
    // finds nothing to close; nor does it where no element of its name can be open.
    if (one_of(name, kTableEnds) || name == "template") {
      if (outer_table_or_template_) return std::nullopt;
      return tag.end;
    }
    if (one_of(name, kNeverOpenOutside) || std::ranges::any_of(stack_, foreign_marker)) {
      return tag.end;
    }
    return std::nullopt;
  }

  // An object's end tag while an object is removed: it closes the innermost object when that is
  // in scope, else the parser ignores it and the removal goes on.
  std::size_t object_end(const Tag& tag) {
    std::size_t i = stack_.size();
    while (i-- > 0) {
      if (is_html(stack_[i], "object")) break;
      if (bounds_scope(stack_[i], Scope::kDefault)) return tag.end;
    }
    if (--object_depth_ == 0) {
      end_removal(tag.end);
      stack_ = saved_stack_;
      in_select_ = saved_select_;
      outer_table_or_template_ = saved_table_or_template_;
    } else if (i != kNone) {
      stack_.resize(i);
    }
    return tag.end;
  }

  // "</p>" and "</br>" in foreign content: newer engines first close the foreign elements up to
  // the innermost HTML element or integration point, older ones leave them open when no p
  // element is in scope. Refused where the two differ.
  std::optional<std::size_t> foreign_p_or_br(const Tag& tag) {
    if (integration(stack_.back())) return tag.end;  // both insert and close an empty element
    std::size_t x = kNone;
    bool boundary = false;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].ns == Ns::kHtml || integration(stack_[i])) {
        x = i;
        break;
      }
      if (foreign_marker(stack_[i])) boundary = true;
    }
    if (tag.name == "br" || x == kNone || stack_[x].ns != Ns::kHtml || boundary) {
      return std::nullopt;
    }
    stack_.resize(x + 1);
    const std::size_t p = in_scope("p", Scope::kButton);
    if (unknown_ || p == kNone) return std::nullopt;
    generate_implied_end_tags("p");
    if (!pop_to(p)) return std::nullopt;
    return tag.end;
  }

  std::string assemble() {
    std::ranges::sort(edits_, {}, &Edit::begin);
    std::string out;
    out.reserve(s_.size());
    std::size_t at = 0;
    bool joined = false;  // the next kept text follows a removed range
    auto keep = [&](std::size_t end) {
      if (end == at) return;
      // A "<" that was text because a removed tag followed it would open a tag with what
      // follows the removal; written as a reference it stays the same text.
      const char next = s_[at];
      if (joined && !out.empty() && out.back() == '<' &&
          (is_alpha(next) || next == '/' || next == '!' || next == '?')) {
        out.back() = '&';
        out += "lt;";
      }
      out.append(s_, at, end - at);
      joined = false;
    };
    for (const Edit& e : edits_) {
      if (e.begin < at) continue;  // inside a range already removed
      keep(e.begin);
      out += e.text;
      joined = e.text.empty();
      at = e.end;
    }
    keep(s_.size());
    return out;
  }

  std::string_view s_;
  bool all_links_;
  std::vector<Frame> stack_;  // empty outside foreign content
  std::vector<Edit> edits_;
  std::size_t remove_from_ = kNone;
  int object_depth_ = 0;
  std::vector<Frame> saved_stack_;  // the open elements where the removed object began
  bool saved_select_ = false;
  bool saved_table_or_template_ = false;
  bool in_select_ = false;
  bool outer_table_or_template_ = false;  // a table or template was opened outside foreign content
  bool unknown_ = false;                  // a scope search left the foreign content
};

}  // namespace

std::string rewrite_untrusted_html(std::string_view html, bool all_links) {
  Rewriter rewriter(html, all_links);
  return rewriter.run().value_or(std::string());
}

}  // namespace tessary::artifact
