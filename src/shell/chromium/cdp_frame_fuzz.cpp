// libFuzzer target: the input is one frame of the browser's pipe. Where the session the quick
// scan reads and the full parse both have an answer, they must be the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/chromium/cdp_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(bytes), size);
  const auto scanned = tessary::shell::chromium::frame_session(frame);
  if (!scanned) return 0;
  const auto parsed = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return 0;
  std::string session;
  if (!parsed.is_object()) {
    std::fprintf(stderr, "the scan read a session from a frame that is not an object\n");
    std::abort();
  }
  if (auto sid = parsed.find("sessionId"); sid != parsed.end()) {
    if (!sid->is_string()) std::abort();
    session = sid->get<std::string>();
  }
  if (session != *scanned) {
    std::fprintf(stderr, "the scan read \"%s\", the parse \"%s\"\n", scanned->c_str(),
                 session.c_str());
    std::abort();
  }
  return 0;
}
