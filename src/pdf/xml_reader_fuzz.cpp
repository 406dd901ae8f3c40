// libFuzzer target: the input is an XML text. The reader must end in one event per piece of
// input at most, every tag's end must close the innermost open element of its name, no more
// than kMaxXmlDepth elements are ever open, names and attribute texts lie in the input, and an
// error, once given, is given again on every later call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/xml_reader.hpp"
#include "support/fuzz_check.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using Kind = tessary::pdf::XmlEvent::Kind;
  const std::string_view xml(reinterpret_cast<const char*>(bytes), size);
  tessary::pdf::XmlReader reader(xml);
  std::vector<std::string_view> open;
  // Each event but the last consumes at least one byte.
  for (std::size_t events = 0;; ++events) {
    if (events > xml.size() + 1) tessary::test::fuzz_fail("more events than bytes", xml);
    const tessary::pdf::XmlEvent e = reader.next();
    if (!inside(e.name, xml) || !inside(e.attributes, xml))
      tessary::test::fuzz_fail("a name outside the input", xml);
    if (e.kind == Kind::kEnd) break;
    if (e.kind == Kind::kError) {
      if (e.text.empty()) tessary::test::fuzz_fail("an error without a reason", xml);
      for (int again = 0; again < 2; ++again) {
        const tessary::pdf::XmlEvent later = reader.next();
        if (later.kind != Kind::kError || later.text != e.text)
          tessary::test::fuzz_fail("an error was not kept", xml);
      }
      break;
    }
    if (e.kind == Kind::kStartTag) {
      open.push_back(e.name);
      if (open.size() > tessary::pdf::kMaxXmlDepth)
        tessary::test::fuzz_fail("elements open past the depth limit", xml);
    } else if (e.kind == Kind::kEndTag) {
      if (open.empty() || open.back() != e.name)
        tessary::test::fuzz_fail("an end tag closed another element", xml);
      open.pop_back();
    }
    if (e.kind == Kind::kStartTag || e.kind == Kind::kEmptyTag) {
      std::string_view value;
      tessary::pdf::xml_attribute(e.attributes, "w:val", value);
      if (!inside(value, xml))
        tessary::test::fuzz_fail("an attribute value outside the input", xml);
    } else if (e.kind == Kind::kReference) {
      std::string reason;
      tessary::pdf::xml_reference_char(e.name, reason);
    }
  }
  return 0;
}
