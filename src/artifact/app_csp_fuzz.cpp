// libFuzzer target: the input (made valid UTF-8, as every command argument is) is the policy an
// app asks for. Read as a browser reads a policy
// list (policies split at ",", directives at ";", ASCII white space trimmed, the name up to
// the first ASCII white space, case folded, the first of a name wins), every policy of the
// derived list must carry frame-src, object-src and base-uri as 'none', and deriving again
// must change nothing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "artifact/view_commands.hpp"
#include "base/text/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first value of each directive name of one policy, as a browser keeps them.
std::map<std::string, std::string> directives(std::string_view policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view piece = ascii_trim(policy.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t name_end = 0;
    while (name_end < piece.size() && !ascii_space(piece[name_end])) ++name_end;
    std::string name(piece.substr(0, name_end));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    out.emplace(std::move(name), std::string(ascii_trim(piece.substr(name_end))));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string csp =
      tessary::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes), size));
  const std::string derived = tessary::artifact::app_csp_derive(csp);
  std::size_t start = 0;
  while (start <= derived.size()) {
    std::size_t end = derived.find(',', start);
    if (end == std::string::npos) end = derived.size();
    const auto found = directives(std::string_view(derived).substr(start, end - start));
    start = end + 1;
    for (const char* forced : {"frame-src", "object-src", "base-uri"}) {
      const auto it = found.find(forced);
      if (it == found.end() || it->second != "'none'") {
        tessary::test::fuzz_fail("a policy of the result does not force a directive to 'none'",
                                 csp);
      }
    }
  }
  if (tessary::artifact::app_csp_derive(derived) != derived) {
    tessary::test::fuzz_fail("deriving the derived policy changed it", csp);
  }
  return 0;
}
