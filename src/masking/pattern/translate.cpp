/*
 * Translates the written pattern dialect into PCRE2 syntax, refusing whatever it does not know.
 * translate_pattern checks the source for UTF-8 and hands it to a Parser, which reads it by
 * recursive descent into a tree of nodes and only then writes the output from that tree. The tree
 * is needed because a word boundary is written according to its neighbours, which the analysis
 * step inspects. The first error stops the parse, and nothing is emitted.
 */
#include "masking/pattern/translate.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::masking {

namespace {

// A class body without brackets, so that \s can also stand inside a larger class; emit_node adds
// the brackets.
constexpr std::string_view kSpaceClassBody =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
constexpr std::string_view kAsciiWordClass = "[0-9A-Za-z_]";

enum class ClassEscape { kDigit, kWord, kSpace, kUpper };

// When escape is set, lo and hi stay 0 and mean nothing, so readers must test escape first.
struct ClassItem {
  // A range lo-hi (a single character has lo == hi), or an escape.
  char32_t lo = 0;
  char32_t hi = 0;
  std::optional<ClassEscape> escape;
};

struct Node;
using Sequence = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum Kind { kLiteral, kClass, kGroup, kCapture, kLookaround, kBoundary, kStart, kEnd } kind;
  char32_t literal = 0;
  std::vector<ClassItem> items;        // kClass
  bool negated = false;                // kClass
  std::string look;                    // kLookaround: "?=", "?!", "?<=", "?<!"
  std::vector<Sequence> alternatives;  // groups and lookarounds
  bool ascii = false;                  // kBoundary: (?-u:\b)
  // Quantifier; max < 0 means unbounded. `quantifier` keeps its written form.
  int min = 1;
  int max = 1;
  std::string quantifier;

  // Nodes that match a position and take no text: the boundary analysis looks past them, and
  // parse_quantifier refuses to repeat them.
  bool zero_width() const {
    return kind == kLookaround || kind == kBoundary || kind == kStart || kind == kEnd;
  }
};

// Serves for a single run, since pos_ and error_ are not reset. A set error_ ends the parsing
// loops, and the functions that build a node return null once they have failed.
class Parser {
 public:
  explicit Parser(std::string_view source) : src_(source) {}

  std::expected<std::string, std::string> run() {
    // The flag is known only at the very start; anywhere else (?i) ends as an unsupported group.
    if (src_.starts_with("(?i)")) {
      caseless_ = true;
      pos_ = 4;
    }
    auto top = parse_alternation();
    if (!error_.empty()) return std::unexpected(error_);
    // Without an error, the parse stops early only at a ')' that no group has opened: a) stops at
    // byte 1.
    if (pos_ != src_.size()) return std::unexpected(fail("unbalanced ')'"));
    std::string out = caseless_ ? "(?i)" : "";
    emit_alternation(top, out);
    return out;
  }

 private:
  std::string fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", what, pos_);
    return error_;
  }

  bool eat(std::string_view s) {
    if (src_.substr(pos_).starts_with(s)) {
      pos_ += s.size();
      return true;
    }
    return false;
  }

  // Advances pos_ by a whole character. It relies on the UTF-8 check in translate_pattern.
  char32_t next_char() { return text::utf8_decode_at(src_, pos_); }

  std::vector<Sequence> parse_alternation() {
    std::vector<Sequence> alts;
    alts.push_back(parse_sequence());
    while (error_.empty() && pos_ < src_.size() && src_[pos_] == '|') {
      ++pos_;
      alts.push_back(parse_sequence());
    }
    return alts;
  }

  Sequence parse_sequence() {
    Sequence seq;
    while (error_.empty() && pos_ < src_.size() && src_[pos_] != '|' && src_[pos_] != ')') {
      auto node = parse_atom();
      if (!node) break;
      parse_quantifier(*node);
      seq.push_back(std::move(node));
    }
    return seq;
  }

  std::unique_ptr<Node> group(Node::Kind kind, std::string look = {}) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->look = std::move(look);
    node->alternatives = parse_alternation();
    if (!error_.empty()) return nullptr;
    if (!eat(")")) {
      fail("missing ')'");
      return nullptr;
    }
    return node;
  }

  std::unique_ptr<Node> parse_atom() {
    const char ch = src_[pos_];
    if (ch == '(') {
      ++pos_;
      if (eat("?:")) return group(Node::kGroup);
      // The closing parenthesis is part of the token, so the ASCII form exists for a lone \b and
      // nothing else.
      if (eat("?-u:\\b)")) {
        auto node = std::make_unique<Node>();
        node->kind = Node::kBoundary;
        node->ascii = true;
        return node;
      }
      for (std::string_view look : {"?<=", "?<!", "?=", "?!"}) {
        if (eat(look)) return group(Node::kLookaround, std::string(look));
      }
      if (pos_ < src_.size() && src_[pos_] == '?') {
        fail("unsupported group");
        return nullptr;
      }
      return group(Node::kCapture);
    }
    if (ch == '[') {
      ++pos_;
      return parse_class();
    }
    auto node = std::make_unique<Node>();
    if (ch == '^' || ch == '$') {
      ++pos_;
      node->kind = ch == '^' ? Node::kStart : Node::kEnd;
      return node;
    }
    if (ch == '*' || ch == '+' || ch == '?' || ch == '{' || ch == '.' || ch == ']' || ch == '}') {
      fail(fmt::format("unsupported '{}'", ch));
      return nullptr;
    }
    if (ch == '\\') {
      ++pos_;
      // Handled before the class escapes, because \b is a boundary only outside a class; inside
      // one it is refused.
      if (eat("b")) {
        node->kind = Node::kBoundary;
        return node;
      }
      auto escape = parse_class_escape();
      if (!error_.empty()) return nullptr;
      node->kind = Node::kClass;
      // An escaped literal takes this path too: \. becomes a class of one item, which emit_node
      // writes without brackets.
      node->items.push_back(*escape);
      return node;
    }
    node->kind = Node::kLiteral;
    node->literal = next_char();
    return node;
  }

  // After a backslash: a class escape or an escaped literal.
  std::optional<ClassItem> parse_class_escape() {
    if (pos_ >= src_.size()) {
      fail("trailing backslash");
      return std::nullopt;
    }
    ClassItem item;
    const char ch = src_[pos_++];
    switch (ch) {
      case 'd':
        item.escape = ClassEscape::kDigit;
        return item;
      case 'w':
        item.escape = ClassEscape::kWord;
        return item;
      case 's':
        item.escape = ClassEscape::kSpace;
        return item;
      case 't':
        item.lo = item.hi = U'\t';
        return item;
      case 'n':
        item.lo = item.hi = U'\n';
        return item;
      case 'r':
        item.lo = item.hi = U'\r';
        return item;
      case 'p':
        if (eat("{Lu}")) {
          item.escape = ClassEscape::kUpper;
          return item;
        }
        fail("unsupported property");
        return std::nullopt;
      default:
        break;
    }
    // Only these may be escaped to stand for themselves. Letters and digits are missing, so \B, \z
    // and \1 are refused instead of taking on PCRE2's meaning; the bytes of a non-ASCII character
    // are not in the list either.
    constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~/ ";
    if (kMeta.find(ch) == std::string_view::npos) {
      // Steps back so that the error names the character after the backslash: byte 2 in a\z.
      --pos_;
      fail(fmt::format("unsupported escape '\\{}'", ch));
      return std::nullopt;
    }
    item.lo = item.hi = static_cast<unsigned char>(ch);
    return item;
  }

  std::unique_ptr<Node> parse_class() {
    auto node = std::make_unique<Node>();
    node->kind = Node::kClass;
    if (eat("^")) node->negated = true;
    bool first = true;
    while (true) {
      if (pos_ >= src_.size()) {
        fail("missing ']'");
        return nullptr;
      }
      // A ']' directly after [ or [^ is a literal, so []a] holds ']' and 'a', and a finished class
      // has at least one item.
      if (src_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      if (src_[pos_] == '[') {
        fail("nested class");
        return nullptr;
      }
      first = false;
      ClassItem item;
      if (src_[pos_] == '\\') {
        ++pos_;
        auto escape = parse_class_escape();
        if (!escape) return nullptr;
        item = *escape;
      } else {
        item.lo = item.hi = next_char();
      }
      // A '-' between two characters makes a range; elsewhere it is a literal.
      if (!item.escape && pos_ + 1 < src_.size() && src_[pos_] == '-' && src_[pos_ + 1] != ']') {
        ++pos_;
        ClassItem hi;
        if (src_[pos_] == '\\') {
          ++pos_;
          auto escape = parse_class_escape();
          if (!escape) return nullptr;
          hi = *escape;
        } else {
          hi.lo = hi.hi = next_char();
        }
        // The end must be a plain character not below the start: [z-a] and [a-\d] fail.
        // class_in_set relies on lo <= hi.
        if (hi.escape || hi.lo < item.lo) {
          fail("bad class range");
          return nullptr;
        }
        item.hi = hi.lo;
      }
      node->items.push_back(item);
    }
    return node;
  }

  void parse_quantifier(Node& node) {
    if (pos_ >= src_.size()) return;
    const std::size_t from = pos_;
    const char ch = src_[pos_];
    if (ch == '*') {
      node.min = 0, node.max = -1, ++pos_;
    } else if (ch == '+') {
      node.min = 1, node.max = -1, ++pos_;
    } else if (ch == '?') {
      node.min = 0, node.max = 1, ++pos_;
    } else if (ch == '{') {
      ++pos_;
      // Gives nothing when no digit stands here. Reading stops once the value reaches 100,000, so
      // it stays below 1,000,000 and cannot overflow; in {1234567} the 7 is left where '}' is
      // expected, and the repetition fails.
      const auto number = [&]() -> std::optional<int> {
        int value = 0;
        const std::size_t start = pos_;
        while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9' && value < 100000) {
          value = value * 10 + (src_[pos_++] - '0');
        }
        if (pos_ == start) return std::nullopt;
        return value;
      };
      const auto lo = number();
      if (!lo) return void(fail("bad repetition"));
      int hi = *lo;
      if (eat(",")) {
        const auto upper = number();
        // {2,} is unbounded and {2} has hi = 2; {,3} has already failed for want of a lower bound.
        hi = upper ? *upper : -1;
      }
      if (!eat("}") || (hi >= 0 && hi < *lo)) return void(fail("bad repetition"));
      node.min = *lo;
      node.max = hi;
    } else {
      return;
    }
    if (node.zero_width()) return void(fail("quantified assertion"));
    if (pos_ < src_.size() && (src_[pos_] == '?' || src_[pos_] == '+')) {
      return void(fail("lazy or possessive repetition"));
    }
    node.quantifier = std::string(src_.substr(from, pos_ - from));
  }

  // ---- analysis: is the atom next to a boundary surely a word character? ----

  bool char_in_set(char32_t c, bool ascii) const {
    if (!ascii) return text::is_word_char(c);
    const bool word =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // Caseless matching lets k and s match the Kelvin sign and the long s.
    if (caseless_ && (c == 'k' || c == 'K' || c == 's' || c == 'S')) return false;
    return word;
  }

  // True only when every character the class can match lies in the set. False means not proven:
  // the boundary then gets its full form, which holds for any neighbour, so doubt must fall on
  // false.
  bool class_in_set(const Node& node, bool ascii) const {
    if (node.negated) return false;
    for (const ClassItem& item : node.items) {
      if (item.escape) {
        // \d takes other scripts' digits, so it is not sure to be in the ASCII set; in the Unicode
        // set only \s falls outside.
        if (ascii) return false;
        if (*item.escape == ClassEscape::kSpace) return false;
        continue;
      }
      if (item.hi - item.lo > 0x400) return false;
      for (char32_t c = item.lo; c <= item.hi; ++c) {
        // With (?i) the ASCII test of [A-Z] fails at K, so its boundary keeps both halves, while
        // [0-9] passes.
        if (!char_in_set(c, ascii)) return false;
        // Caseless classes also match the other case of each letter.
        if (caseless_ && !ascii && !text::is_word_char(text::simple_lowercase(c))) return false;
      }
    }
    return !node.items.empty();
  }

  // Judges the first or last atom that takes text. An empty branch is unsure, as the text beyond
  // the group would then be the neighbour.
  bool edge_sure(const Sequence& seq, bool first, bool ascii) const {
    if (seq.empty()) return false;
    if (first) {
      for (const auto& node : seq) {
        if (node->zero_width()) continue;
        return node_sure(*node, first, ascii);
      }
      return false;
    }
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      if ((*it)->zero_width()) continue;
      return node_sure(**it, first, ascii);
    }
    return false;
  }

  bool node_sure(const Node& node, bool first, bool ascii) const {
    // An optional atom may match nothing, and the search for a neighbour goes no further: \bx?y
    // gets the full form.
    if (node.min < 1) return false;
    switch (node.kind) {
      case Node::kLiteral:
        return char_in_set(node.literal, ascii) &&
               (ascii || !caseless_ || text::is_word_char(text::simple_lowercase(node.literal)));
      case Node::kClass:
        return class_in_set(node, ascii);
      case Node::kGroup:
      case Node::kCapture:
        // Each alternative must be sure at this edge: 1[1-9]|2[0-6] is, a|- is not.
        for (const Sequence& alt : node.alternatives) {
          if (!edge_sure(alt, first, ascii)) return false;
        }
        return true;
      default:
        return false;
    }
  }

  // ---- emission ----

  void emit_alternation(const std::vector<Sequence>& alts, std::string& out) const {
    for (std::size_t i = 0; i < alts.size(); ++i) {
      if (i > 0) out.push_back('|');
      emit_sequence(alts[i], out);
    }
  }

  void emit_sequence(const Sequence& seq, std::string& out) const {
    for (std::size_t i = 0; i < seq.size(); ++i) {
      const Node& node = *seq[i];
      if (node.kind == Node::kBoundary) {
        emit_boundary(seq, i, out);
      } else {
        emit_node(node, out);
      }
    }
  }

  // A boundary holds where exactly one side is a word character. If the next atom surely starts
  // with one, it is enough that none stands before, and the other way round. The neighbours are
  // sought within this sequence only; with none found, as in (?:\b)x, the full form serves.
  void emit_boundary(const Sequence& seq, std::size_t i, std::string& out) const {
    const bool ascii = seq[i]->ascii;
    // (?-i) keeps caseless matching from folding K and S to non-ASCII characters inside the set;
    // it ends with the lookaround it stands in.
    const std::string cls =
        ascii ? std::string(caseless_ ? "(?-i)" : "") + std::string(kAsciiWordClass)
              : fmt::format("[{}]", kWordClassBody);
    const auto neighbour_sure = [&](bool forward) {
      if (forward) {
        for (std::size_t j = i + 1; j < seq.size(); ++j) {
          if (seq[j]->zero_width()) continue;
          return node_sure(*seq[j], true, ascii);
        }
        return false;
      }
      for (std::size_t j = i; j-- > 0;) {
        if (seq[j]->zero_width()) continue;
        return node_sure(*seq[j], false, ascii);
      }
      return false;
    };
    const bool next_word = neighbour_sure(true);
    const bool prev_word = neighbour_sure(false);
    if (next_word && !prev_word) {
      out += fmt::format("(?<!{})", cls);
    } else if (prev_word && !next_word) {
      out += fmt::format("(?!{})", cls);
    } else {
      // Also taken when both sides are sure, as in a\bb: it can never match there, which is right,
      // as no boundary lies between two word characters.
      out += fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", cls);
    }
  }

  static void emit_char(char32_t c, std::string& out, bool /*in_class*/) {
    if (c == '\t') return void(out += "\\t");
    if (c == '\n') return void(out += "\\n");
    if (c == '\r') return void(out += "\\r");
    if (c < 0x20 || c == 0x7F)
      return void(out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c)));
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // PCRE2 reads a backslash before ASCII punctuation as the literal, in and out of classes.
    // Before a letter or digit it could begin an escape, so those stay bare.
    if (c < 0x80 && !alnum && c != ' ') out.push_back('\\');
    text::utf8_append(out, c);
  }

  static void emit_class_item(const ClassItem& item, std::string& out) {
    if (item.escape) {
      switch (*item.escape) {
        case ClassEscape::kDigit:
          out += "\\p{Nd}";
          break;
        case ClassEscape::kWord:
          out += kWordClassBody;
          break;
        case ClassEscape::kSpace:
          out += kSpaceClassBody;
          break;
        case ClassEscape::kUpper:
          out += "\\p{Lu}";
          break;
      }
      return;
    }
    emit_char(item.lo, out, true);
    if (item.hi != item.lo) {
      out.push_back('-');
      emit_char(item.hi, out, true);
    }
  }

  void emit_node(const Node& node, std::string& out) const {
    switch (node.kind) {
      case Node::kLiteral:
        emit_char(node.literal, out, false);
        break;
      case Node::kClass:
        // \d and \p{Lu} become one escape and need no brackets; \w and \s become lists, so they
        // take them even alone. [.] and \. both come out as \.
        if (!node.negated && node.items.size() == 1 && !node.items[0].escape &&
            node.items[0].lo == node.items[0].hi) {
          emit_char(node.items[0].lo, out, false);  // an escaped literal
        } else if (!node.negated && node.items.size() == 1 && node.items[0].escape &&
                   *node.items[0].escape != ClassEscape::kWord &&
                   *node.items[0].escape != ClassEscape::kSpace) {
          emit_class_item(node.items[0], out);
        } else {
          out += node.negated ? "[^" : "[";
          for (const ClassItem& item : node.items) emit_class_item(item, out);
          out.push_back(']');
        }
        break;
      case Node::kGroup:
      case Node::kCapture:
      case Node::kLookaround:
        out += node.kind == Node::kGroup     ? "(?:"
               : node.kind == Node::kCapture ? "("
                                             : "(" + node.look;
        emit_alternation(node.alternatives, out);
        out.push_back(')');
        break;
      case Node::kStart:
        out += "\\A";
        break;
      case Node::kEnd:
        // PCRE2's own $ would also match before a final line break.
        out += "\\z";
        break;
      case Node::kBoundary:
        break;  // emitted by emit_sequence
    }
    // What was written above for a quantified node is a single unit, so the quantifier applies to
    // all of it.
    out += node.quantifier;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  bool caseless_ = false;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> translate_pattern(std::string_view source) {
  if (!text::utf8_validate(source)) return std::unexpected(std::string("not UTF-8"));
  return Parser(source).run();
}

}  // namespace tessary::masking
