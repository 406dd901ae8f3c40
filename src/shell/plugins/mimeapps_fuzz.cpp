// libFuzzer target: the input is a mimeapps.list as a person or another program left it. Setting
// the program's scheme defaults must keep every line that is not one of those defaults, name each
// scheme's handler, and change nothing when done again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/deep_link.hpp"
#include "support/fuzz_check.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Whether `line` names a handler of one of our schemes (the lines the update may rewrite).
bool ours(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  return start != std::string_view::npos &&
         line.substr(start).starts_with("x-scheme-handler/tessary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace tessary;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    const std::vector<std::string> schemes{"tessary", "tessary-dev"};
    const std::string desktop = "app.tessary.client-deep-link.desktop";
    const std::string once = shell::plugins::mimeapps_with_defaults(input, schemes, desktop);
    if (shell::plugins::mimeapps_with_defaults(once, schemes, desktop) != once) {
      test::fuzz_fail("setting the defaults again changed the file", input);
    }
    const std::vector<std::string> out = lines_of(once);
    for (const std::string& scheme : schemes) {
      const std::string handler = "x-scheme-handler/" + scheme + "=" + desktop;
      if (std::find(out.begin(), out.end(), handler) == out.end()) {
        test::fuzz_fail("a scheme has no handler line", input);
      }
    }
    // Every other line comes out in its order.
    auto at = out.begin();
    for (const std::string& line : lines_of(input)) {
      if (ours(line)) continue;
      at = std::find(at, out.end(), line);
      if (at == out.end()) test::fuzz_fail("a line of the file was lost", input);
      ++at;
    }
  });
}
