#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::pdf {

// One event of `XmlReader`.
struct XmlEvent {
  enum class Kind {
    kDeclaration,  // <?xml ...?>
    kProcessingInstruction,
    kComment,
    kDoctype,  // the whole declaration, internal subset included; nothing in it is processed
    kStartTag,
    kEmptyTag,
    kEndTag,
    kText,       // line ends normalised (CR LF and lone CR become LF)
    kCData,      // likewise
    kReference,  // `name` holds what stands between '&' and ';'
    kEnd,        // end of input (open elements are no error)
    kError,      // `text` holds the reason; every later call answers the same error
  };
  Kind kind = Kind::kEnd;
  std::string_view name;        // tags (qualified name) and references
  std::string_view attributes;  // start and empty tags: the raw text after the name
  std::string text;             // text, CDATA, errors
};

// Elements open at once past this are an error ("elements nested deeper than 1024 at byte N"):
// a document of nothing but start tags must not become a stack and the state of its readers.
inline constexpr std::size_t kMaxXmlDepth = 1024;

// A small pull reader over a whole XML text. It reports events in order and stops at the first
// error, keeping every event before it; it never expands entities and never reads a DTD.
class XmlReader {
 public:
  explicit XmlReader(std::string_view xml) : xml_(xml) {}

  XmlEvent next();

 private:
  XmlEvent error(std::string message);
  XmlEvent tag();

  std::string_view xml_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  bool failed_ = false;
  std::string failure_;
};

// The part of a qualified name after its first ':' (the whole name when there is none).
std::string_view xml_local_name(std::string_view qualified);

// The raw value of the attribute named exactly `name` in a tag's raw attribute text; false when
// the attribute is absent or the text does not parse as attributes.
bool xml_attribute(std::string_view attributes, std::string_view name, std::string_view& value);

// The character of a predefined entity (lt, gt, amp, apos, quot) or a character reference
// ("#123", "#x1F"); `reason` tells why a character reference is bad. Returns 0 for an unknown
// name (and sets no reason) or a bad reference (and sets the reason).
char32_t xml_reference_char(std::string_view name, std::string& reason);

}  // namespace tessary::pdf
