/*
 * Pins what the envelope reader and the payload peek return and the exact wording and position of
 * their errors. Two helpers turn either outcome, result or error, into one line of text, so tables
 * of input and expected line can cover both. One test leaves the tables and looks at where the
 * reader stands after the "data" value, which a line of text would not show.
 */
#include "chat/stream/envelope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream/payload_peek.hpp"

namespace tessary::chat {
namespace {

// Brackets keep an empty string apart from a missing one: "" gives <> and no value gives none.
std::string shown(std::optional<std::string_view> text) {
  return text ? "<" + std::string(*text) + ">" : "none";
}

// The views point into `text`, so they are copied into the returned string while it is still
// alive.
std::string read_envelope(std::string_view text) {
  auto envelope = envelope_read(text);
  if (!envelope) return envelope.error().to_string();
  return "kind " + shown(envelope->kind) + " payload " + shown(envelope->data.payload);
}

std::string read_peek(std::string_view text) {
  auto peek = payload_peek_read(text);
  if (!peek) return peek.error().to_string();
  return "gateway " + shown(peek->gateway_kind) + " request " + shown(peek->request_id);
}

// One input and the whole line its helper must return, be it a result or an error message.
struct Case {
  std::string text;
  std::string expected;
};

TEST(EnvelopeRead, KindAndRawPayload) {
  const std::vector<Case> cases = {
      {R"({"kind":"token","data":{"payload":{"text":"Hi"}}})",
       R"(kind <token> payload <{"text":"Hi"}>)"},
      {R"({"data":{"payload":{"_gateway_kind":"agent-text","requestId":"r1","text":"x"},"seq":4},"kind":"token","v":2})",
       R"(kind <token> payload <{"_gateway_kind":"agent-text","requestId":"r1","text":"x"}>)"},
      // The payload text is kept byte for byte, white space and member order included.
      {"{ \"kind\" : \"t\" , \"data\" : { \"payload\" :  { \"b\" : 1 ,\n \"a\" : [ ] }  } }  \n",
       "kind <t> payload <{ \"b\" : 1 ,\n \"a\" : [ ] }>"},
      {R"({"kind":"x","data":{"payload":null}})", "kind <x> payload none"},
      {R"({"kind":"x","data":null})", "kind <x> payload none"},
      {R"({"kind":"x","data":{"other":1}})", "kind <x> payload none"},
      {R"({"kind":"x"})", "kind <x> payload none"},
      {"{}", "kind none payload none"},
      {R"({"kind":null})", "kind none payload none"},
      {R"({"kind":"","data":{"payload":7}})", "kind <> payload <7>"},
      {R"({"kind":"a","data":{"payload":"s\n"}})", R"(kind <a> payload <"s\n">)"},
      // Keys of the envelope are compared unescaped; unknown members may repeat.
      {R"({"\u006bind":"token","x":1,"x":[{}]})", "kind <token> payload none"},
      {R"({"kind":"caf)"
       "\xC3\xA9"
       R"("})",
       "kind <caf\xC3\xA9> payload none"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the input is
  // printed because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(read_envelope(c.text), c.expected) << c.text;
}

// Columns count from 1 and show how far the reader had come. In {"kind":"a","kind":"b"} the second
// key fills columns 13 to 18, and the error names 18: a duplicate is refused right after its key,
// before its value is read. A wrong type is reported once the value has been passed, so ["a"]
// starting at column 9 gives 13.
TEST(EnvelopeRead, Refusals) {
  const std::vector<Case> cases = {
      {R"({"kind":"to\u006Ben"})",
       R"(invalid type: string "token", expected a borrowed string at line 1 column 20)"},
      {R"({"kind":"a\nb"})",
       R"(invalid type: string "a\nb", expected a borrowed string at line 1 column 14)"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a borrowed string at line 1 column 9"},
      {R"({"kind":["a"]})",
       "invalid type: sequence, expected a borrowed string at line 1 column 13"},
      {R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18"},
      {R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 19"},
      {R"({"data":[]})",
       "invalid type: sequence, expected an envelope's data object at line 1 column 10"},
      {R"({"data":"d"})",
       R"(invalid type: string "d", expected an envelope's data object at line 1 column 11)"},
      {R"({"data":true})",
       "invalid type: boolean `true`, expected an envelope's data object at line 1 column 12"},
      {R"({"data":{"p\u0061yload":{}}})",
       R"(invalid type: string "payload", expected a borrowed string at line 1 column 23)"},
      {R"({"data":{"payload":null,"payload":{}}})",
       "duplicate field `payload` at line 1 column 33"},
      {R"({"data":{"payload":{"a":}}})", "expected value at line 1 column 25"},
      {R"({"kind":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"kind":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"kind":"a","v":tru})", "expected ident at line 1 column 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_envelope(c.text), c.expected) << c.text;
}

TEST(EnvelopeRead, DataReaderStopsAfterTheValue) {
  // The text goes on after the object on purpose: envelope_data_read() must accept this, whereas
  // envelope_read() refuses trailing text.
  json::Reader reader(R"({"payload":[1, 2]} rest)");
  auto data = envelope_data_read(reader);
  // Has to stop the test on failure, as the next line reads through `data`.
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  EXPECT_EQ(data->payload, std::optional<std::string_view>("[1, 2]"));
  // The space is still there, so the reader stopped directly at the closing brace and a caller can
  // go on reading from that point.
  EXPECT_EQ(reader.text().substr(reader.offset()), " rest");
}

// Only members of the payload's top level count: the number under "x" would be refused as a
// request id but is passed over. Other members such as "text" may repeat and hold escapes, and a
// key may be escaped, but the value of a steering member may not. A null value reads as none yet
// still counts as seen, so its key cannot come twice.
TEST(PayloadPeekRead, SteeringMembers) {
  const std::vector<Case> cases = {
      {R"({"text":"Hi"})", "gateway none request none"},
      {R"({"_gateway_kind":"agent-text","requestId":"r1","text":"x"})",
       "gateway <agent-text> request <r1>"},
      {R"({"requestId":null,"_gateway_kind":null,"x":{"requestId":5}})",
       "gateway none request none"},
      {R"({"requestId":""})", "gateway none request <>"},
      {R"({"text":"a\"b\\","text":"\ud83d\ude00","requ\u0065stId":"r"})",
       "gateway none request <r>"},
      {R"({"requestId":"r\u0031"})",
       R"(invalid type: string "r1", expected a borrowed string at line 1 column 22)"},
      {R"({"requestId":7})",
       "invalid type: integer `7`, expected a borrowed string at line 1 column 14"},
      {R"({"_gateway_kind":{}})",
       "invalid type: map, expected a borrowed string at line 1 column 19"},
      {R"({"_gateway_kind":"a","_gateway_kind":"a"})",
       "duplicate field `_gateway_kind` at line 1 column 36"},
      {R"({"requestId":"a","requestId":null})", "duplicate field `requestId` at line 1 column 28"},
      {R"({"a":1}  })", "trailing characters at line 1 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_peek(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessary::chat
