#include "artifact/html_rewrite.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"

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

constexpr std::array kVoid = {"area"sv,  "base"sv,   "basefont"sv, "bgsound"sv, "br"sv,
                              "col"sv,   "embed"sv,  "frame"sv,    "hr"sv,      "image"sv,
                              "img"sv,   "input"sv,  "keygen"sv,   "link"sv,    "meta"sv,
                              "param"sv, "source"sv, "track"sv,    "wbr"sv};

// HTML start tags whose elements close or move others without an end tag; inside foreign
// content's integration points the open elements could no longer be followed.
constexpr std::array kTreeDependent = {
    "a"sv,     "body"sv,     "button"sv, "caption"sv, "colgroup"sv, "dd"sv,       "dt"sv,
    "form"sv,  "frameset"sv, "h1"sv,     "h2"sv,      "h3"sv,       "h4"sv,       "h5"sv,
    "h6"sv,    "head"sv,     "html"sv,   "li"sv,      "nobr"sv,     "optgroup"sv, "option"sv,
    "p"sv,     "rb"sv,       "rp"sv,     "rt"sv,      "rtc"sv,      "select"sv,   "table"sv,
    "tbody"sv, "td"sv,       "tfoot"sv,  "th"sv,      "thead"sv,    "tr"sv};

// Start tags a select may ignore or honour depending on the engine, which changes how what
// follows is tokenized.
constexpr std::array kUnsureInSelect = {"iframe"sv,   "math"sv,     "noembed"sv,
                                        "noframes"sv, "noscript"sv, "plaintext"sv,
                                        "svg"sv,      "title"sv,    "xmp"sv};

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

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// An attribute value with its character references decoded as far as the token test needs:
// every numeric reference, and the named references of white space. Other named references
// stay as written, which no hint token can match.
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
        const char c = v[j];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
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
      append_utf8(out, c);
      i = j;
      continue;
    }
    static constexpr std::array<std::pair<std::string_view, char32_t>, 5> kNamed = {{
        {"&Tab;", U'\t'},
        {"&NewLine;", U'\n'},
        {"&nbsp;", 0xA0},
        {"&NonBreakingSpace;", 0xA0},
        {"&nbsp", 0xA0},
    }};
    bool matched = false;
    for (const auto& [name, c] : kNamed) {
      if (v.substr(i).starts_with(name)) {
        // A legacy reference without ";" before "=" or a letter or digit is not decoded.
        const std::size_t after = i + name.size();
        if (name.back() != ';' && after < v.size() &&
            (v[after] == '=' || text::is_ascii_alnum(v[after]))) {
          break;
        }
        append_utf8(out, c);
        i = after;
        matched = true;
        break;
      }
    }
    if (!matched) out += v[i++];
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

struct Frame {
  enum class Kind { kSvg, kMath, kHtml };
  Kind kind;
  std::string name;
  bool integration = false;  // an HTML or MathML text integration point
  bool text_point = false;   // a MathML text integration point
};

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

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
      if (is_alpha(c) || (c == '/' && p + 2 < n && is_alpha(s_[p + 2]))) {
        Tag tag = parse_tag(s_, p);
        if (tag.end == std::string_view::npos) {
          // A browser drops a tag the input ends in.
          if (!removing()) edits_.push_back({p, n, {}});
          p = n;
          break;
        }
        auto next = tag.end_tag ? end_tag(tag) : start_tag(tag);
        if (!next) return std::nullopt;
        p = *next;
      } else if (c == '!') {
        auto next = markup_declaration(p);
        if (!next) return std::nullopt;
        p = *next;
      } else if (c == '?') {
        p = bogus_comment_end(p + 2);
      } else if (c == '/' && p + 2 < n && s_[p + 2] == '>') {
        p += 3;
      } else if (c == '/') {
        p = bogus_comment_end(p + 2);
      } else {
        ++p;
      }
    }
    if (removing()) edits_.push_back({remove_from_, n, {}});
    return assemble();
  }

 private:
  bool removing() const { return remove_from_ != std::string_view::npos; }

  std::size_t bogus_comment_end(std::size_t p) const {
    const std::size_t close = s_.find('>', p);
    return close == std::string_view::npos ? s_.size() : close + 1;
  }

  bool foreign_context() const {
    return !stack_.empty() && stack_.back().kind != Frame::Kind::kHtml;
  }

  std::optional<std::size_t> markup_declaration(std::size_t p) const {
    if (s_.compare(p, 4, "<!--") == 0) {
      std::size_t q = p + 4;
      if (q < s_.size() && s_[q] == '>') return q + 1;
      if (s_.compare(q, 2, "->") == 0) return q + 2;
      // The first "--" followed by ">" or "!>"; a longer run of dashes ends at its last two.
      for (std::size_t d = s_.find("--", q); d != std::string_view::npos;
           d = s_.find("--", d + 1)) {
        if (d + 2 < s_.size() && s_[d + 2] == '>') return d + 3;
        if (s_.compare(d + 2, 2, "!>") == 0) return d + 4;
      }
      return s_.size();
    }
    if (s_.compare(p, 9, "<![CDATA[") == 0 && foreign_context()) {
      if (stack_.back().integration) return std::nullopt;
      const std::size_t close = s_.find("]]>", p + 9);
      return close == std::string_view::npos ? s_.size() : close + 3;
    }
    return bogus_comment_end(p + 2);
  }

  void begin_removal(std::size_t at) {
    if (!removing()) remove_from_ = at;
  }
  void end_removal(std::size_t at) {
    edits_.push_back({remove_from_, at, {}});
    remove_from_ = std::string_view::npos;
  }

  // Skips raw text up to its end tag; returns where tokenizing resumes.
  std::size_t skip_raw(std::size_t end_begin) {
    if (end_begin == std::string_view::npos) return s_.size();
    Tag close = parse_tag(s_, end_begin);
    return close.end == std::string_view::npos ? s_.size() : close.end;
  }

  std::optional<std::size_t> start_tag(Tag& tag) {
    const std::string& name = tag.name;
    if (foreign_context()) {
      const Frame& top = stack_.back();
      const bool html_here = (top.text_point && name != "mglyph" && name != "malignmark") ||
                             (top.integration && !top.text_point &&
                              !(top.kind == Frame::Kind::kMath && name == "svg"));
      const bool breakout =
          one_of(name, kBreakout) ||
          (name == "font" && (tag.attr("color") || tag.attr("face") || tag.attr("size")));
      if (!html_here && !breakout) {
        if (!tag.self_closing) push_foreign(tag, top.kind);
        return tag.end;
      }
      if (!html_here) {
        while (!stack_.empty() && stack_.back().kind != Frame::Kind::kHtml &&
               !stack_.back().integration) {
          stack_.pop_back();
        }
      }
    }
    return html_start_tag(tag);
  }

  void push_foreign(const Tag& tag, Frame::Kind kind) {
    Frame f{kind, tag.name};
    if (kind == Frame::Kind::kSvg) {
      f.integration = tag.name == "foreignobject" || tag.name == "desc" || tag.name == "title";
    } else {
      f.text_point = tag.name == "mi" || tag.name == "mo" || tag.name == "mn" || tag.name == "ms" ||
                     tag.name == "mtext";
      f.integration = f.text_point;
      if (tag.name == "annotation-xml") {
        if (const Attr* enc = tag.attr("encoding")) {
          f.integration = text::ascii_iequal(enc->value, "text/html") ||
                          text::ascii_iequal(enc->value, "application/xhtml+xml");
        }
      }
    }
    stack_.push_back(std::move(f));
  }

  std::optional<std::size_t> html_start_tag(Tag& tag) {
    const std::string& name = tag.name;
    const bool nested = !stack_.empty();  // at an integration point of foreign content
    if (in_select_ && one_of(name, kUnsureInSelect)) return std::nullopt;
    if (nested && one_of(name, kTreeDependent)) return std::nullopt;
    if (name == "select") in_select_ = true;
    if (name == "input" || name == "keygen" || name == "textarea") in_select_ = false;

    if (name == "svg" || name == "math") {
      if (!tag.self_closing) {
        push_foreign(tag, name == "svg" ? Frame::Kind::kSvg : Frame::Kind::kMath);
      }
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
      begin_removal(tag.begin);
      ++object_depth_;
      // At an integration point the object is an open element its end tag must find.
      if (nested) stack_.push_back({Frame::Kind::kHtml, name});
      return tag.end;
    }
    if (name == "embed") {
      if (!removing()) edits_.push_back({tag.begin, tag.end, {}});
      return tag.end;
    }
    if (name == "link") {
      if (!removing()) {
        const Attr* rel = tag.attr("rel");
        if (all_links_ || (rel != nullptr && has_hint_token(rel->value))) {
          edits_.push_back({tag.begin, tag.end, {}});
        }
      }
      return tag.end;
    }
    if (name == "template" && !removing()) template_edit(tag);
    if (name == "style" || name == "xmp" || name == "noembed" || name == "noframes" ||
        name == "title" || name == "textarea") {
      return skip_raw(find_raw_end(s_, tag.end, name));
    }
    if (name == "script") return skip_raw(find_script_end(s_, tag.end));
    if (name == "plaintext") return s_.size();
    if (nested && !one_of(name, kVoid)) stack_.push_back({Frame::Kind::kHtml, name});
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

  std::optional<std::size_t> end_tag(const Tag& tag) {
    const std::string& name = tag.name;
    if (foreign_context()) {
      if (name == "p" || name == "br") {
        while (!stack_.empty() && stack_.back().kind != Frame::Kind::kHtml &&
               !stack_.back().integration) {
          stack_.pop_back();
        }
        if (!stack_.empty()) return std::nullopt;
        return tag.end;
      }
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].kind == Frame::Kind::kHtml) return std::nullopt;
        if (stack_[i].name == name) {
          stack_.resize(i);
          return tag.end;
        }
      }
      // The end tag reaches the HTML elements below the foreign content.
      const bool boundary =
          std::ranges::any_of(stack_, [](const Frame& f) { return f.integration; });
      if (name == "object" && object_depth_ > 0 && !boundary) {
        stack_.clear();
        return close_object(tag);
      }
      return std::nullopt;
    }
    if (!stack_.empty()) {
      if (name == "object" && object_depth_ > 0 && stack_.back().name == name) {
        stack_.pop_back();
        return close_object(tag);
      }
      // Any other end tag must close the innermost open element; an object's end tag below an
      // integration point is out of its scope.
      if (stack_.back().name != name) return std::nullopt;
      stack_.pop_back();
      return tag.end;
    }
    if (name == "select") in_select_ = false;
    if (name == "object" && object_depth_ > 0) return close_object(tag);
    return tag.end;
  }

  std::size_t close_object(const Tag& tag) {
    if (--object_depth_ == 0) end_removal(tag.end);
    return tag.end;
  }

  std::string assemble() {
    std::ranges::sort(edits_, {}, &Edit::begin);
    std::string out;
    out.reserve(s_.size());
    std::size_t at = 0;
    for (const Edit& e : edits_) {
      if (e.begin < at) continue;  // inside a range already removed
      out.append(s_, at, e.begin - at);
      out += e.text;
      at = e.end;
    }
    out.append(s_, at, std::string_view::npos);
    return out;
  }

  std::string_view s_;
  bool all_links_;
  std::vector<Frame> stack_;  // open foreign elements and the HTML elements inside them
  std::vector<Edit> edits_;
  std::size_t remove_from_ = std::string_view::npos;
  int object_depth_ = 0;
  bool in_select_ = false;
};

}  // namespace

std::string rewrite_untrusted_html(std::string_view html, bool all_links) {
  Rewriter rewriter(html, all_links);
  return rewriter.run().value_or(std::string());
}

}  // namespace tessary::artifact
