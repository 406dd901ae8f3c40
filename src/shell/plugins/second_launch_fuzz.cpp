// libFuzzer target: the input is what a later launch sends the running copy on the instance
// socket. A hand-over that reads stays within its limits, and the request written from it is
// exactly the bytes it was read from; one that does not read never reads past the input. The
// command line handed over then yields a deep link exactly when it is one UTF-8 argument of a
// configured scheme, and the event the pages get reads back, as JSON, to that link.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "net/url/url.hpp"
#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/hand_over.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using shell::plugins::HandOver;

void check_deep_link(const HandOver& launch, std::string_view input) {
  static const std::vector<std::string> kSchemes = {"tessary", "tessary-dev"};
  const auto link = shell::plugins::deep_link_of(launch.args, kSchemes);
  if (!link) {
    if (launch.args.size() == 2) {
      const auto url = net::Url::parse(text::utf8_lossy(launch.args[1]));
      if (url && (url->scheme == "tessary" || url->scheme == "tessary-dev")) {
        test::fuzz_fail("a link of a configured scheme was not taken", input);
      }
    }
    return;
  }
  if (launch.args.size() != 2 || *link != text::utf8_lossy(launch.args[1])) {
    test::fuzz_fail("a deep link that is not the one argument", input);
  }
  const auto url = net::Url::parse(*link);
  if (!url || (url->scheme != "tessary" && url->scheme != "tessary-dev")) {
    test::fuzz_fail("a deep link of another scheme", input);
  }
  const auto payload = json::parse(shell::plugins::deep_link_new_url_payload(*link));
  if (!payload || !payload->is_array() || payload->size() != 1 || !(*payload)[0].is_string() ||
      (*payload)[0].get<std::string>() != *link) {
    test::fuzz_fail("the new-url event does not read back to the link", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    if (input.empty() || input[0] != shell::plugins::kHandOverRequest) return;
    std::size_t at = 1;
    const auto read = [&](void* into, std::size_t want) {
      if (want > input.size() - at) return false;
      std::memcpy(into, input.data() + at, want);
      at += want;
      return true;
    };
    const auto launch = shell::plugins::hand_over_read(read);
    if (!launch) return;
    if (launch->args.size() + 1 > shell::plugins::kMaxHandOverArgs) {
      test::fuzz_fail("more texts than the limit", input);
    }
    if (launch->working_dir.size() > shell::plugins::kMaxHandOverArgBytes) {
      test::fuzz_fail("a working folder over the limit", input);
    }
    for (const std::string& arg : launch->args) {
      if (arg.size() > shell::plugins::kMaxHandOverArgBytes) {
        test::fuzz_fail("an argument over the limit", input);
      }
    }
    if (shell::plugins::hand_over_write(launch->working_dir, launch->args) != input.substr(0, at)) {
      test::fuzz_fail("the request written back is not the one read", input);
    }
    check_deep_link(*launch, input);
  });
}
