/*
 * Runs the upload decoders over tables of inputs, each paired with the exact text expected back. A
 * failure is expected as the serialized GatewayError, so its message is pinned word for word.
 * Small helpers fold a result, good or bad, into one string, which lets a table hold both kinds of
 * case. The tests go from the body, through percent-decoding and the header with its record, to
 * the combined decode, where the order of the two checks matters.
 */
#include "gateway/upload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::gateway {
namespace {

// The record the metadata tests read: mime may be left out, while a missing name is an error in
// the cases below.
struct ProbeMeta {
  std::string name;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
};

}  // namespace
}  // namespace tessary::gateway

// This stands at global scope because a specialization must be declared in a namespace that
// encloses its template, and tessary::gateway does not enclose tessary::json. That is why the
// unnamed namespace closes above and opens again below.
template <>
struct tessary::json::RecordTraits<tessary::gateway::ProbeMeta> {
  using M = tessary::gateway::ProbeMeta;
  // The reader's messages quote this name, as in "expected struct ProbeMeta", so changing it
  // changes the expected texts.
  static constexpr std::string_view kName = "ProbeMeta";
  // The order is part of the format: the array form is read by position, so ["a","text/plain",2]
  // fills name, mime and size in turn.
  static constexpr auto kFields =
      std::make_tuple(field("name", &M::name), field("mime", &M::mime), field("size", &M::size));
};

namespace tessary::gateway {
namespace {

const std::string kNeither =
    "upload body: expected file bytes, got a JSON body that is neither bytes nor base64";
const std::string kWithout =
    "upload body: expected file bytes, got a JSON body without a base64 string";
const std::string kNotBytes =
    "upload body: expected file bytes, got a JSON array that is not all bytes 0-255";
// Only a prefix, hence the trailing space: the base64 decoder's own message is appended in each
// case.
const std::string kDidNotDecode = "upload body: expected file bytes, got base64 did not decode: ";

// Copies the bytes by iterator range, so a zero byte does not cut the string short.
std::string outcome(const std::expected<shell::Bytes, GatewayError>& result) {
  if (!result) return gateway_error_serialize(result.error());
  return std::string(result->begin(), result->end());
}

std::string invalid(const std::string& message) {
  return gateway_error_serialize(GatewayError::invalid_argument(message));
}

TEST(UploadBody, RawBytesAreTakenAsTheyAre) {
  EXPECT_EQ(outcome(upload_body_decode(shell::Payload::bytes({}))), "");
  // Neither a zero, a byte that is never valid in UTF-8, nor an opening brace changes how a raw
  // body is taken.
  EXPECT_EQ(upload_body_decode(shell::Payload::bytes({0, 0xFF, '{'})),
            (shell::Bytes{0, 0xFF, '{'}));
  // A raw body is never read as JSON, whatever it looks like.
  const std::string text = R"({"base64":"QQ=="})";
  EXPECT_EQ(outcome(upload_body_decode(shell::Payload::bytes({text.begin(), text.end()}))), text);
}

// Expected strings with a zero byte need an explicit length: "AP8=" decodes to 00 FF, and a plain
// literal would end before the first byte. Offsets in the base64 messages count from 0 in the
// string after JSON unescaping, so the newline in "QUJD\nREVG" is symbol 10 at offset 4. "QR=="
// fails because R has the value 17, binary 010001, and its low four bits, which belong to no byte,
// are not zero; "QQ==" leaves them zero and gives "A".
TEST(UploadBody, JsonForms) {
  const struct {
    std::string json;
    std::string expected;  // the bytes, or the error's JSON form
  } cases[] = {
      {R"({"base64":""})", ""},
      {R"({"base64":"AP8="})", std::string("\x00\xff", 2)},
      {R"({"name":"a.txt","base64":"QUJD","size":[1]})", "ABC"},
      {R"({"base64":1,"base64":"QQ=="})", "A"},  // a repeated member counts by its last value
      {R"({"base64":"QQ==","base64":null})", invalid(kWithout)},
      {"[]", ""},
      {"[0,255]", std::string("\x00\xff", 2)},
      {"[ 65 , 66 ]", "AB"},
      {"[256]", invalid(kNotBytes)},
      {"[-1]", invalid(kNotBytes)},
      {"[1.0]", invalid(kNotBytes)},
      {"[1e0]", invalid(kNotBytes)},
      {"[-0]", invalid(kNotBytes)},
      {R"([65,"1"])", invalid(kNotBytes)},
      {"[true]", invalid(kNotBytes)},
      {"[null]", invalid(kNotBytes)},
      {"[[1]]", invalid(kNotBytes)},
      {R"([{"a":1}])", invalid(kNotBytes)},
      {R"("QUJD")", invalid(kNeither)},
      {"null", invalid(kNeither)},
      {"7", invalid(kNeither)},
      {"false", invalid(kNeither)},
      {"{}", invalid(kWithout)},
      {R"({"Base64":"QQ=="})", invalid(kWithout)},
      {R"({"base64":5})", invalid(kWithout)},
      {R"({"base64":null})", invalid(kWithout)},
      {R"({"base64":"QQ"})", invalid(kDidNotDecode + "Invalid padding.")},
      {R"({"base64":"QUJD\nREVG"})", invalid(kDidNotDecode + "Invalid symbol 10, offset 4.")},
      {R"({"base64":"-_8="})", invalid(kDidNotDecode + "Invalid symbol 45, offset 0.")},
      {R"({"base64":"data:text/plain;base64,QQ=="})",
       invalid(kDidNotDecode + "Invalid symbol 58, offset 4.")},
      {R"({"base64":"QR=="})", invalid(kDidNotDecode + "Invalid last symbol 82, offset 1.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(upload_body_decode(shell::Payload::json(c.json))), c.expected) << c.json;
  }
}

// A percent sign without two hex digits after it stays as text, and decoding goes on with the next
// character: in "%%41" the first sign is kept and "%41" becomes "A". UTF-8 is checked on the
// decoded bytes, so "%E2%82" fails as the start of a three-byte character.
TEST(UploadMeta, PercentDecodingThenUtf8) {
  const struct {
    std::string value;
    std::string expected;  // the text, or the error's JSON form
  } cases[] = {
      {"%7B%22name%22%3A%22a%20b%22%7D", R"({"name":"a b"})"},
      {R"({"name":"plain ascii"})", R"({"name":"plain ascii"})"},
      {"a+b", "a+b"},
      {"%zz", "%zz"},
      {"50%", "50%"},
      {"ab%4", "ab%4"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%c3%A9", "\xc3\xa9"},
      {"", ""},
      {"%E2%82",
       invalid("upload metadata not valid UTF-8: incomplete utf-8 byte sequence from index 0")},
      {"ok%FFok",
       invalid("upload metadata not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2")},
  };
  for (const auto& c : cases) {
    const auto decoded = upload_meta_decode(c.value);
    EXPECT_EQ(decoded ? *decoded : gateway_error_serialize(decoded.error()), c.expected) << c.value;
  }
}

// Joins the fields with bars and prints an absent mime as "-", so a record without one reads
// "a|-|3".
std::string meta_outcome(const shell::Headers& headers) {
  const auto meta = upload_meta_read<ProbeMeta>(headers);
  if (!meta) return gateway_error_serialize(meta.error());
  return meta->name + "|" + meta->mime.value_or("-") + "|" + std::to_string(meta->size);
}

// Columns in the messages count from 1 and point at where reading stopped. In the duplicate case
// the first member and its comma take 12 characters and the second "name" six more, which gives
// column 18. An empty header value reaches the reader and fails there at column 0, unlike an
// absent header.
TEST(UploadMeta, TheHeaderAndItsRecord) {
  const std::string missing = invalid("missing x-tessary-upload header");
  auto serialization = [](const std::string& message) {
    return gateway_error_serialize(GatewayError::serialization(message));
  };
  const struct {
    shell::Headers headers;
    std::string expected;
  } cases[] = {
      {{{"x-tessary-upload", R"({"name":"a","size":3})"}}, "a|-|3"},
      {{{"X-Tessary-Upload", R"({"size":3,"other":[1],"name":"a"})"}}, "a|-|3"},
      {{{"x-tessary-upload", "%7B%22name%22%3A%22%C3%A9%22%2C%22size%22%3A1%7D"}}, "\xc3\xa9|-|1"},
      {{{"x-tessary-upload", "{\"name\":\"a\",\t\"size\":1}"}}, "a|-|1"},
      {{{"x-tessary-upload", R"(["a","text/plain",2])"}}, "a|text/plain|2"},
      {{}, missing},
      {{{"x-tessary-uploads", R"({"name":"a","size":1})"}}, missing},
      {{{"x-tessary-upload", "{\"name\":\"\xc3\xa9\",\"size\":1}"}}, missing},
      {{{"x-tessary-upload", "{\"name\":\"a\x7f\",\"size\":1}"}}, missing},
      {{{"x-tessary-upload", "{\"name\":\"a\",\n\"size\":1}"}}, missing},
      {{{"x-tessary-upload", ""}}, serialization("EOF while parsing a value at line 1 column 0")},
      {{{"x-tessary-upload", R"({"size":1})"}},
       serialization("missing field `name` at line 1 column 10")},
      {{{"x-tessary-upload", R"({"name":"a","name":"b","size":1})"}},
       serialization("duplicate field `name` at line 1 column 18")},
      {{{"x-tessary-upload", R"({"name":"a","size":"1"})"}},
       serialization(R"(invalid type: string "1", expected u64 at line 1 column 22)")},
      {{{"x-tessary-upload", R"(["a"])"}},
       serialization(
           "invalid length 1, expected struct ProbeMeta with 3 elements at line 1 column 5")},
      {{{"x-tessary-upload", "5"}},
       serialization("invalid type: integer `5`, expected struct ProbeMeta at line 1 column 1")},
      {{{"x-tessary-upload", R"({"name":"a","size":1} x)"}},
       serialization("trailing characters at line 1 column 23")},
  };
  for (const auto& c : cases) {
    // The value labels a failing case; the empty check comes first because one case has no header
    // to index.
    EXPECT_EQ(meta_outcome(c.headers), c.expected)
        << (c.headers.empty() ? "(no header)" : c.headers[0].value);
  }
}

TEST(UploadDecode, TheBodyIsJudgedBeforeTheHeader) {
  const shell::Headers none;
  const shell::Headers good = {{"x-tessary-upload", R"({"name":"a","size":2})"}};
  auto both = upload_decode<ProbeMeta>(shell::Payload::json("[1,2]"), good);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->bytes, (shell::Bytes{1, 2}));
  EXPECT_EQ(both->meta.name, "a");
  // Both inputs are bad here, so the body's message shows which is judged first. The empty array
  // below is a valid body of no bytes, so there the missing header is what gets reported.
  EXPECT_EQ(upload_decode<ProbeMeta>(shell::Payload::json("null"), none).error(),
            GatewayError::invalid_argument(kNeither));
  EXPECT_EQ(upload_decode<ProbeMeta>(shell::Payload::json("[]"), none).error(),
            GatewayError::invalid_argument("missing x-tessary-upload header"));
}

}  // namespace
}  // namespace tessary::gateway
