// libFuzzer target: the input is one frame from the device relay. What the strict frame reader
// accepts must hold UTF-8 strings only and read the same as a second, independent JSON parser
// reads it; and the frames the device writes back, carrying those strings, must parse to them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "local_mcp/relay/frames.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary::local_mcp;
using namespace tessary::local_mcp::relay;
using nlohmann::json;

bool is_utf8(const std::string& s) { return tessary::text::utf8_validate(s).has_value(); }

// A missing key, a value that is not a string and a different string all count as a difference.
bool string_is(const json& object, const char* key, const std::string& expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

// What the reader read, against the second parser's tree; false on a difference.
struct Agrees {
  // Borrowed from the fuzz target, which has checked that the tree is an object before the visit.
  // Each overload also checks "type", so a frame read as the wrong alternative is noticed even
  // when its members would match.
  const json& tree;
  bool operator()(const HttpRequestFrame& f) const {
    if (!string_is(tree, "type", "http_request") || !string_is(tree, "requestId", f.request_id) ||
        !string_is(tree, "connectionId", f.connection_id) || !string_is(tree, "method", f.method)) {
      return false;
    }
    std::vector<HeaderPair> headers;
    // Missing and null both stand for an empty list here, so the reader may take either one only
    // as no headers.
    if (const auto h = tree.find("headers"); h != tree.end() && !h->is_null()) {
      // at() and get() throw when an entry is not an array, is too short or holds something other
      // than strings. The fuzz target catches that and reports it as a wrong shape.
      for (const json& pair : *h)
        headers.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    if (headers != f.headers) return false;
    const auto body = tree.find("body");
    // Absence has to agree on both sides: with no body in the tree, the frame must not hold one
    // either.
    if (body == tree.end() || body->is_null()) return !f.body;
    // The optional is tested first, so a body that only the second parser sees gives false instead
    // of a dereference of nothing.
    return f.body && body->is_string() && body->get<std::string>() == *f.body;
  }
  bool operator()(const CancelFrame& f) const {
    return string_is(tree, "type", "cancel") && string_is(tree, "requestId", f.request_id);
  }
  bool operator()(const PingFrame&) const { return string_is(tree, "type", "ping"); }
  bool operator()(const PongFrame&) const { return string_is(tree, "type", "pong"); }
  bool operator()(const HelloAckFrame& f) const {
    std::vector<std::string> hosted;
    if (const auto h = tree.find("hosted"); h != tree.end() && !h->is_null()) {
      for (const json& name : *h) hosted.push_back(name.get<std::string>());
    }
    return string_is(tree, "type", "hello_ack") && hosted == f.hosted;
  }
  bool operator()(const ConnectionRevokedFrame& f) const {
    return string_is(tree, "type", "connection_revoked") &&
           string_is(tree, "connectionId", f.connection_id);
  }
};

// Every string of the frame, to check and to write back.
std::vector<std::string> strings_of(const S2C& frame) {
  // Ping and pong match none of the branches and leave the list empty, so for them both loops over
  // the strings do nothing.
  std::vector<std::string> out;
  if (const auto* f = std::get_if<HttpRequestFrame>(&frame)) {
    out = {f->request_id, f->connection_id, f->method};
    for (const auto& h : f->headers) {
      out.push_back(h.name);
      out.push_back(h.value);
    }
    if (f->body) out.push_back(*f->body);
  } else if (const auto* c = std::get_if<CancelFrame>(&frame)) {
    out = {c->request_id};
  } else if (const auto* a = std::get_if<HelloAckFrame>(&frame)) {
    out = a->hosted;
  } else if (const auto* r = std::get_if<ConnectionRevokedFrame>(&frame)) {
    out = {r->connection_id};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto frame = relay_s2c_read(text);
  // A rejected input is no finding; the checks below apply to accepted frames only.
  if (!frame) return 0;
  const std::vector<std::string> strings = strings_of(*frame);
  for (const std::string& s : strings) {
    if (!is_utf8(s))
      tessary::test::fuzz_fail("the reader handed on a string that is not UTF-8", text);
  }
  // With exceptions off, a syntax error gives a discarded value, which the next line tests. An
  // input that the reader took and this parser refuses is thus reported.
  const json tree = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object())
    tessary::test::fuzz_fail("the reader took what is no JSON object", text);
  // Covers the throwing accessors in Agrees, so that a member of an unexpected type ends in a
  // report that carries the input and not in an uncaught exception.
  try {
    if (!std::visit(Agrees{tree}, *frame))
      tessary::test::fuzz_fail("the two parsers read the frame differently", text);
  } catch (const json::exception&) {
    tessary::test::fuzz_fail("the reader took a member of the wrong shape", text);
  }

  for (const std::string& s : strings) {
    // The error frame serves as a carrier whatever the string was in the input. It puts the same
    // string in two members, so escaping is checked both in the middle of the object and at its
    // end.
    const std::string written = relay_c2s_write(HttpErrorFrame{s, "upstream_error", s});
    const json back = json::parse(written, nullptr, /*allow_exceptions=*/false);
    // The written text is parsed by the second parser and not by the reader under test, so a
    // mistake shared by the project's own reader and writer would still show.
    if (back.is_discarded() || !string_is(back, "requestId", s) || !string_is(back, "message", s)) {
      tessary::test::fuzz_fail("a written frame does not parse to what it carries", written);
    }
  }
  return 0;
}
