// The envelope and payload peek of an event borrow everything from its text: no allocation
// unless a string needs unescaping (which refuses it anyway). This file replaces the global
// allocation functions of the test binary with counting ones.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream/envelope.hpp"
#include "chat/stream/payload_peek.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessary::chat {
namespace {

// Allocations made by reading the envelope of `text` and the peek of its payload.
std::size_t allocations_of(std::string_view text) {
  allocations = 0;
  counting = true;
  auto envelope = envelope_read(text);
  if (envelope && envelope->data.payload) (void)payload_peek_read(*envelope->data.payload);
  counting = false;
  return allocations;
}

TEST(EnvelopeAllocations, NoneForEventsWithoutEscapesInTheirSteeringStrings) {
  const std::vector<std::string> texts = {
      R"({"kind":"token","data":{"payload":{"text":" the model caf)"
      "\xC3\xA9"
      R"(","seq":41},"stream":"s-1"},"ts":1718000000123})",
      // Escapes in the frame's own strings stay in the raw payload text.
      R"({"kind":"token","data":{"payload":{"text":"a\n\"b\" \u00e9 \ud83d\ude00"}}})",
      R"({ "data" : { "payload" : { "_gateway_kind" : "agent-text", "requestId" : "r1" } },
          "kind" : "token", "v" : [1, 2.5, -3e2, true, null, {"x": {}}] })",
      R"({"kind":"hb","data":{"payload":{"requestId":"r7","_gateway_kind":null}}})",
      R"({"kind":"done","data":null})",
  };
  for (const std::string& text : texts) EXPECT_EQ(allocations_of(text), 0u) << text;
  // The counter works: an escaped kind is refused with a message.
  EXPECT_GT(allocations_of(R"({"kind":"tok\u0065n"})"), 0u);
}

}  // namespace
}  // namespace tessary::chat
