// libFuzzer target: the first byte says which side wrote the rest. From the service (bit 0
// clear) it is a text message: what the view passes on is the object exactly as written and
// the same object as a tree, and a state message never allows pasting without input. From the
// front end (bit 0 set, bits 1 and 2 the permissions) it is an input message: the sanitized
// message is one the permissions allow, writes as JSON, and sanitizes to itself.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/writer.hpp"
#include "computer_browser_ws/browser_input_sanitize.hpp"
#include "computer_browser_ws/browser_text.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary::computer_browser_ws;

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool terminal(const std::string& kind) {
  return kind == "term_open" || kind == "term" || kind == "term_close" || kind == "term_front";
}

void service_message(std::string_view frame, bool has_gate) {
  const auto accepted = browser_text_accept(frame);
  if (!accepted) return;
  if (accepted->text.text() != trimmed(frame))
    tessary::test::fuzz_fail("the passed-on text is not the frame", frame);
  const auto second = nlohmann::json::parse(accepted->text.text(), nullptr, false);
  if (second.is_discarded() || second != accepted->message) {
    tessary::test::fuzz_fail("the tree is not the passed-on text", frame);
  }
  const auto t = accepted->message.find("t");
  if (t == accepted->message.end() || !t->is_string() || terminal(t->get<std::string>())) {
    tessary::test::fuzz_fail("a message without a kind, or a terminal one, was passed on", frame);
  }
  BrowserConnectionFlags flags;
  browser_state_apply(accepted->message, has_gate, flags);
  if (flags.permissions.paste && !flags.permissions.input) {
    tessary::test::fuzz_fail("a state message allowed pasting without input", frame);
  }
}

void input_message(std::string_view frame, BrowserInputPermissions permissions) {
  const auto sanitized = browser_input_sanitize(frame, permissions);
  if (!sanitized) return;
  if (!sanitized->is_object())
    tessary::test::fuzz_fail("the sanitized message is no object", frame);
  const std::string t = sanitized->value("t", "");
  const bool needs_input = t == "done" || (t == "in" && sanitized->value("kind", "") != "paste");
  const bool needs_paste = t == "raise" || (t == "in" && sanitized->value("kind", "") == "paste");
  if ((needs_input && !permissions.input) || (needs_paste && !permissions.paste)) {
    tessary::test::fuzz_fail("the sanitized message is not allowed now", frame);
  }
  std::string text;
  try {
    text = tessary::json::to_json(*sanitized);
  } catch (const std::exception&) {
    tessary::test::fuzz_fail("the sanitized message does not write as JSON", frame);
  }
  const auto again = browser_input_sanitize(text, permissions);
  if (!again || *again != *sanitized)
    tessary::test::fuzz_fail("sanitizing the sanitized message changed it", frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = bytes[0];
  const std::string_view frame(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if ((flags & 1) == 0) {
    service_message(frame, (flags & 2) != 0);
  } else {
    input_message(frame, BrowserInputPermissions{(flags & 2) != 0, (flags & 4) != 0});
  }
  return 0;
}
