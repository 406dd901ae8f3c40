/*
 * Splits an XML text into events by moving a byte position forward, one event per call of next().
 * Text and references are handled there, while whatever starts with '<' goes to tag(), which keeps
 * a stack of open element names so that an end tag must match the innermost one. Failures in both
 * pass through error(), which fixes the reader in that state. Names and attributes are views into
 * the caller's text, which must outlive them; text and CDATA are copied because their line ends
 * change. The free functions at the end interpret the raw names, attributes and references that
 * events carry.
 */
#include "pdf/xml_reader.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace tessary::pdf {

namespace {

// These four are all the white space XML knows; std::isspace would add form feed and vertical tab
// and follow the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// '<' is not among these, so the start tag scan tests for it separately.
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '='; }

// Appends `raw` with CR LF and a lone CR turned into LF.
void append_normalised(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a pair whose CR has already given the line feed: "a\r\nb" becomes "a\nb",
      // while "\r\r" stays two line feeds.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
}

}  // namespace

// The message is taken by value because next() passes failure_ itself on later calls; the copy
// keeps it intact while failure_ is assigned.
XmlEvent XmlReader::error(std::string message) {
  failed_ = true;
  failure_ = std::move(message);
  XmlEvent e;
  e.kind = XmlEvent::Kind::kError;
  e.text = failure_;
  return e;
}

XmlEvent XmlReader::next() {
  if (failed_) return error(failure_);
  XmlEvent e;
  // The default event is kEnd. open_ is not consulted, so a text cut off inside an element ends
  // normally, and further calls give kEnd again.
  if (pos_ >= xml_.size()) return e;
  const char c = xml_[pos_];
  if (c == '<') return tag();
  if (c == '&') {
    const std::size_t semi = xml_.find(';', pos_ + 1);
    // A '<' or another '&' before the ';' means that the ';' belongs to something later: in "&amp
    // <b>;" the '<' at 5 comes before the ';' at 8, so the reference is unterminated.
    const std::size_t stop = xml_.find_first_of("<&", pos_ + 1);
    if (semi == std::string_view::npos || (stop != std::string_view::npos && stop < semi)) {
      return error(fmt::format("unterminated reference at byte {}", pos_));
    }
    e.kind = XmlEvent::Kind::kReference;
    e.name = xml_.substr(pos_ + 1, semi - pos_ - 1);
    if (e.name.empty()) return error(fmt::format("empty reference at byte {}", pos_));
    pos_ = semi + 1;
    return e;
  }
  // The current byte is neither '<' nor '&', so the search ends past it and a text event has at
  // least one byte.
  std::size_t end = xml_.find_first_of("<&", pos_);
  if (end == std::string_view::npos) end = xml_.size();
  e.kind = XmlEvent::Kind::kText;
  append_normalised(e.text, xml_.substr(pos_, end - pos_));
  pos_ = end;
  return e;
}

XmlEvent XmlReader::tag() {
  XmlEvent e;
  const std::string_view rest = xml_.substr(pos_);
  const std::size_t at = pos_;
  // Gives the position just past `close`. npos is passed on unchanged, because adding the length
  // to it would wrap round to a small valid position.
  auto until = [&](std::string_view close, std::size_t from) -> std::size_t {
    const std::size_t found = xml_.find(close, from);
    return found == std::string_view::npos ? found : found + close.size();
  };

  // The order of these tests matters: the longer "<!" forms must come before the bare "<!" that is
  // refused, and all of them before the start tag, which would read their punctuation as a name.
  if (rest.starts_with("<?")) {
    const std::size_t end = until("?>", pos_ + 2);
    if (end == std::string_view::npos)
      return error(fmt::format("unterminated instruction at byte {}", at));
    const std::string_view target = rest.substr(2, 3);
    // The character after "xml" decides, so <?xml-stylesheet ...?> is an ordinary processing
    // instruction.
    const bool decl = target == "xml" && rest.size() > 5 && (is_space(rest[5]) || rest[5] == '?');
    e.kind = decl ? XmlEvent::Kind::kDeclaration : XmlEvent::Kind::kProcessingInstruction;
    pos_ = end;
    return e;
  }
  if (rest.starts_with("<!--")) {
    // Searching past the four opening bytes keeps their dashes from closing the comment, so
    // "<!-->" is still open.
    const std::size_t end = until("-->", pos_ + 4);
    if (end == std::string_view::npos)
      return error(fmt::format("unterminated comment at byte {}", at));
    e.kind = XmlEvent::Kind::kComment;
    pos_ = end;
    return e;
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t end = xml_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos)
      return error(fmt::format("unterminated CDATA at byte {}", at));
    e.kind = XmlEvent::Kind::kCData;
    append_normalised(e.text, xml_.substr(pos_ + 9, end - pos_ - 9));
    pos_ = end + 3;
    return e;
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skipped as one event: quoted texts and the bracketed internal subset may hold '>'.
    int brackets = 0;
    char quote = 0;
    for (std::size_t p = pos_ + 9; p < xml_.size(); ++p) {
      const char c = xml_[p];
      // Inside quotes only the same quote character counts, so the "]>" in an entity value neither
      // closes the subset nor ends the declaration.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        // A stray ']' must not take the count below zero, or the closing '>' would no longer be
        // found at zero.
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        e.kind = XmlEvent::Kind::kDoctype;
        pos_ = p + 1;
        return e;
      }
    }
    return error(fmt::format("unterminated document type declaration at byte {}", at));
  }
  if (rest.starts_with("<!")) return error(fmt::format("unknown markup at byte {}", at));

  if (rest.starts_with("</")) {
    std::size_t p = pos_ + 2;
    while (p < xml_.size() && !ends_name(xml_[p])) ++p;
    const std::string_view name = xml_.substr(pos_ + 2, p - pos_ - 2);
    while (p < xml_.size() && is_space(xml_[p])) ++p;
    // White space may stand before the '>' but nothing else: "</a >" passes and "</a x>" is an
    // error.
    if (p >= xml_.size() || xml_[p] != '>')
      return error(fmt::format("unterminated end tag at byte {}", at));
    if (name.empty()) return error(fmt::format("end tag without a name at byte {}", at));
    // Names are compared whole, prefix included, and the stack is tested for emptiness before
    // back() is read.
    if (open_.empty() || open_.back() != name) {
      return error(open_.empty() ? fmt::format("end tag </{}> without a start at byte {}", name, at)
                                 : fmt::format("end tag </{}> does not match <{}> at byte {}", name,
                                               open_.back(), at));
    }
    open_.pop_back();
    e.kind = XmlEvent::Kind::kEndTag;
    e.name = name;
    pos_ = p + 1;
    return e;
  }

  std::size_t p = pos_ + 1;
  while (p < xml_.size() && !ends_name(xml_[p]) && xml_[p] != '<') ++p;
  const std::string_view name = xml_.substr(pos_ + 1, p - pos_ - 1);
  if (name.empty()) return error(fmt::format("tag without a name at byte {}", at));
  const std::size_t attr_start = p;
  char quote = 0;
  // Finds the '>' that ends the tag, passing over quoted values, so <a x='1>'> ends at its second
  // '>'.
  for (; p < xml_.size(); ++p) {
    const char c = xml_[p];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return error(fmt::format("'<' inside tag <{}> at byte {}", name, at));
    } else if (c == '>') {
      break;
    }
  }
  if (p >= xml_.size()) return error(fmt::format("unterminated tag <{}> at byte {}", name, at));
  // For "<b/>" the attributes start at 2 and '>' is at 3; the '/' between them marks the tag empty
  // and is cut from the attribute text, leaving none.
  const bool empty = p > attr_start && xml_[p - 1] == '/';
  e.name = name;
  e.attributes = xml_.substr(attr_start, p - attr_start - (empty ? 1 : 0));
  if (empty) {
    e.kind = XmlEvent::Kind::kEmptyTag;
  } else {
    // Checked before the push, so the stack stays within the limit. Empty tags are not pushed and
    // still pass at full depth.
    if (open_.size() >= kMaxXmlDepth) {
      return error(fmt::format("elements nested deeper than {} at byte {}", kMaxXmlDepth, at));
    }
    e.kind = XmlEvent::Kind::kStartTag;
    open_.push_back(name);
  }
  pos_ = p + 1;
  return e;
}

std::string_view xml_local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Reads the attributes from the left and stops at the first match, so a malformed one hides those
// after it but not those before. `value` is untouched on false, and references in it are left
// undecoded.
bool xml_attribute(std::string_view attributes, std::string_view name, std::string_view& value) {
  std::size_t p = 0;
  const std::size_t n = attributes.size();
  while (true) {
    while (p < n && is_space(attributes[p])) ++p;
    if (p >= n) return false;
    const std::size_t name_start = p;
    while (p < n && !ends_name(attributes[p])) ++p;
    const std::string_view attr = attributes.substr(name_start, p - name_start);
    if (attr.empty()) return false;
    while (p < n && is_space(attributes[p])) ++p;
    if (p >= n || attributes[p] != '=') return false;
    ++p;
    while (p < n && is_space(attributes[p])) ++p;
    if (p >= n || (attributes[p] != '"' && attributes[p] != '\'')) return false;
    const char quote = attributes[p++];
    const std::size_t close = attributes.find(quote, p);
    if (close == std::string_view::npos) return false;
    if (attr == name) {
      value = attributes.substr(p, close - p);
      return true;
    }
    p = close + 1;
  }
}

// `reason` is not cleared here, so a caller that tells an unknown name from a bad reference by it
// must pass an empty string.
char32_t xml_reference_char(std::string_view name, std::string& reason) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "apos") return U'\'';
  if (name == "quot") return U'"';
  if (!name.starts_with('#')) return 0;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    reason = fmt::format("empty character reference &{};", name);
    return 0;
  }
  if (digits[0] == '+' || digits[0] == '-') {
    reason = fmt::format("signed character reference &{};", name);
    return 0;
  }
  std::uint64_t v = 0;
  for (const char c : digits) {
    const int d = text::hex_digit_value(c);
    // The second test refuses hex letters in a decimal reference: in "#1a" the digit a is 10, not
    // below base 10.
    if (d < 0 || d >= base) {
      reason = fmt::format("character reference &{}; is not a number", name);
      return 0;
    }
    v = v * base + d;
    // Testing after each digit keeps v small enough that no length of input can overflow it.
    // "#x15F" runs through 1, 21 and 351.
    if (v > 0x10FFFF) {
      reason = fmt::format("character reference &{}; is above U+10FFFF", name);
      return 0;
    }
  }
  // Zero is also the failure result, so &#0; has to be refused with a reason.
  if (v == 0) {
    reason = fmt::format("character reference &{}; is zero", name);
    return 0;
  }
  // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
  if (v >= 0xD800 && v <= 0xDFFF) {
    reason = fmt::format("character reference &{}; is a surrogate", name);
    return 0;
  }
  return static_cast<char32_t>(v);
}

}  // namespace tessary::pdf
