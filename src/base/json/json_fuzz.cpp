// libFuzzer target: the input is one JSON text. What the strict reader accepts, the writer writes
// and the reader reads back to the same value and the same text; the checking skip, the raw
// value and the record reader agree with it; what it refuses, it refuses with one of its own
// messages, never another exception. Strings the writer is given as any bytes read back as the
// lossy UTF-8 form of those bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/raw_value.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;

enum class Colour { kRed, kGreen };

struct Inner {
  std::int32_t n = 0;
  std::optional<std::string> s;
};

// Mixes the member shapes the record reader has to handle: a plain string, an optional, a list of
// records, a map, an enum, a free-form value and a string read through an adapter.
struct Sample {
  std::string name;
  std::optional<std::uint64_t> size;
  std::vector<Inner> items;
  std::map<std::string, double, std::less<>> weights;
  Colour colour = Colour::kRed;
  json::Value extra;
  std::string note;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Sample's defaulted comparison reaches this through std::vector<Inner>; without it two samples
// could not be compared.
bool operator==(const Inner& a, const Inner& b) { return a.n == b.n && a.s == b.s; }

}  // namespace

template <>
struct tessary::json::EnumTraits<Colour> {
  static constexpr std::string_view kName = "Colour";
  // The texts follow the order of the enumerators: "red" stands first, as kRed does.
  static constexpr std::array kVariants = {std::string_view("red"), std::string_view("green")};
};

template <>
struct tessary::json::RecordTraits<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields =
      std::make_tuple(field("n", &Inner::n), field("s", &Inner::s, alias("text")));
};

template <>
struct tessary::json::RecordTraits<Sample> {
  static constexpr std::string_view kName = "Sample";
  static constexpr auto kFields = std::make_tuple(
      field("name", &Sample::name), field("size", &Sample::size),
      field_or_default("items", &Sample::items), field_or_default("weights", &Sample::weights),
      field_or_default("colour", &Sample::colour), field_or_default("extra", &Sample::extra),
      field_or_default("note", &Sample::note, json::read_with<json::LenientString>));
};

namespace {

// The messages the reader documents; a refusal must carry one of them.
bool is_reader_message(std::string_view message) {
  // Messages are compared whole, so a reworded message in the reader must be changed here too. The
  // errors for a wrong opening byte, such as "expected `[`", are not listed: parse() looks at the
  // kind before it enters a container. The text of a caught exception is not listed either and so
  // counts as a failure.
  static constexpr std::string_view kMessages[] = {
      "EOF while parsing a value",
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "expected value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "key must be a string",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "trailing comma",
      "trailing characters",
      "recursion limit exceeded",
      "invalid utf-8 in string",
  };
  for (auto known : kMessages) {
    if (message == known) return true;
  }
  return false;
}

// Counts nested containers the way the reader does: a scalar gives 0, [] gives 1 and [[1],2] gives
// 2. The recursion is bounded because the value came through the reader's own depth limit.
std::size_t depth_of(const json::Value& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

// Runs one text through parse(), RawValue, skip_value() and the writer. The first check makes the
// two results succeed or fail together, which lets the later lines dereference `raw` after testing
// only `parsed`. Many checks go on to use the value they have just tested, so they count on
// fuzz_fail() not returning.
void check_strict(std::string_view text) {
  const auto parsed = json::parse(text);
  const auto raw = json::RawValue::read(text);
  if (parsed.has_value() != raw.has_value())
    test::fuzz_fail("parse and RawValue::read disagree", text);
  if (!parsed) {
    if (!is_reader_message(parsed.error().message)) test::fuzz_fail("unknown refusal", text);
    if (!parsed.error().position) test::fuzz_fail("refusal without a position", text);
    return;
  }
  if (depth_of(*parsed) > json::kMaxDepth) test::fuzz_fail("deeper than the limit", text);
  if (raw->tree() != *parsed) test::fuzz_fail("RawValue's tree differs from the parse", text);

  json::Reader skipper(text);
  const auto skipped = skipper.skip_value();
  // finish() belongs to the check: skip_value() stops right after the value, and only white space
  // may follow it.
  if (!skipped || !skipper.finish()) test::fuzz_fail("skip_value refuses what parse accepts", text);
  if (*skipped != raw->text()) test::fuzz_fail("skip_value and RawValue took different text", text);

  const std::string written = json::to_json(*parsed);
  // The counter adds to the variable it is given, so it has to start from zero.
  std::size_t counted = 0;
  json::json_value_encoded_length(*parsed, counted);
  if (counted != written.size())
    test::fuzz_fail("the length counter differs from the writer", text);
  const auto again = json::parse(written);
  if (!again) test::fuzz_fail("the writer's output does not read", written);
  if (*again != *parsed) test::fuzz_fail("the written value reads back different", written);
  // The output is compared with a second writing, not with the input, because the input may use
  // other spacing, key order or number spelling for the same value.
  if (json::to_json(*again) != written) test::fuzz_fail("writing is not idempotent", written);
}

// Only acceptance is compared with parse(): well-formed JSON need not have the shape of a Sample,
// so a refusal here proves nothing about the text. An accepted text must also give an equal record
// when it is read by way of a Value.
void check_record(std::string_view text) {
  const auto direct = json::read_record<Sample>(text);
  if (!direct) {
    if (direct.error().message.empty()) test::fuzz_fail("record refusal without a message", text);
    return;
  }
  const auto parsed = json::parse(text);
  if (!parsed) test::fuzz_fail("the record reader accepts what parse refuses", text);
  const auto from_value = json::read_record_from_value<Sample>(*parsed);
  if (!from_value) test::fuzz_fail("the record reads from text but not from its value", text);
  if (!(*from_value == *direct))
    test::fuzz_fail("the record reads differently from its value", text);
}

// Takes the fuzzer's bytes as string content, whether or not they are JSON or even valid UTF-8.
void check_lossy_string(std::string_view bytes) {
  std::string written;
  json::write_string(written, bytes);
  std::size_t counted = 0;
  json::json_string_escaped_length(bytes, counted);
  // The counter covers the escaped content only; the 2 is for the surrounding quotes. For a single
  // `a` it counts 1 and the written text has 3 bytes.
  if (counted + 2 != written.size()) test::fuzz_fail("the string length counter differs", bytes);
  const auto read = json::parse(written);
  if (!read || !read->is_string()) test::fuzz_fail("a written string does not read", written);
  if (read->get<std::string>() != text::utf8_lossy(bytes)) {
    test::fuzz_fail("a written string reads back other than its lossy form", written);
  }
}

}  // namespace

// The same bytes go to all three checks, so an input that is no JSON at all still tests the string
// writer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    check_strict(text);
    check_record(text);
    check_lossy_string(text);
  });
}
