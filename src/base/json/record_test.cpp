/*
 * Tests how JSON turns into typed C++ structs, enums and scalars by two routes: directly from
 * text, and from a Value that has already been parsed. Small sample types come first, then the
 * trait specializations that tell the reader their field names, aliases, defaults and variants.
 * These must be declared before the reads that use them, because a template cannot be specialized
 * after it has been implicitly instantiated. Two helpers turn a failed read into a string, so
 * tables of inputs can pin the exact message on both routes, with a line and column for text and
 * no position for a tree.
 */
#include "base/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct UploadMeta {
  std::string name;
  std::optional<std::string> mime;
  // Deliberately not zero. An absent `size` is expected to read as 0, so a reader that kept this
  // initializer would give 7 and be caught.
  std::uint64_t size = 7;
};

struct Usage {
  std::uint64_t cost = 0;
  std::int32_t delta = 0;
};

enum class Role { kUser, kAssistant, kSystem };
enum class Switch { kOff = 10, kOn = 20 };
enum class Single { kOnly };

struct Message {
  Role role = Role::kUser;
  std::string text;
  std::vector<std::string> tags;
  std::optional<Usage> usage;
  tessary::json::Value extra;
  std::string title;
};

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::optional<std::string> label;
};

struct Strict {
  std::string a;
  std::int64_t b = 0;
};

struct Lone {
  std::string only;
};

struct OneObject {
  std::string a;
};

}  // namespace

template <>
struct tessary::json::RecordTraits<Strict> {
  static constexpr std::string_view kName = "Strict";
  static constexpr bool kDenyUnknownFields = true;
  // The order of this tuple is also the order of the array form, so `["x", 4]` puts "x" in `a` and
  // 4 in `b`. It also sets the order of the names listed in the unknown field message. Reordering
  // the entries changes both.
  static constexpr auto kFields =
      std::make_tuple(field("a", &Strict::a), field("b", &Strict::b, alias("bee")));
};

template <>
struct tessary::json::RecordTraits<Lone> {
  static constexpr std::string_view kName = "Lone";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto kFields = std::make_tuple(field("only", &Lone::only));
};

template <>
struct tessary::json::RecordTraits<OneObject> {
  static constexpr std::string_view kName = "OneObject";
  // Only the object form is accepted. Without this switch a record also reads from an array, as
  // Point and Strict do.
  static constexpr bool kObjectOnly = true;
  static constexpr auto kFields = std::make_tuple(field("a", &OneObject::a));
};

template <>
struct tessary::json::RecordTraits<UploadMeta> {
  static constexpr std::string_view kName = "UploadMeta";
  // `mime` needs no default marker, because its std::optional type already lets the key be absent.
  // `size` is a plain integer, so it needs field_or_default to be allowed to be missing. `name`
  // has neither and is therefore required.
  static constexpr auto kFields =
      std::make_tuple(field("name", &UploadMeta::name), field("mime", &UploadMeta::mime),
                      field_or_default("size", &UploadMeta::size));
};

template <>
struct tessary::json::RecordTraits<Usage> {
  static constexpr std::string_view kName = "Usage";
  // Either spelling fills `cost`, but errors name the field by its first spelling,
  // `costUsdMicros`, whichever key the input used.
  static constexpr auto kFields =
      std::make_tuple(field("costUsdMicros", &Usage::cost, alias("cost_usd_micros")),
                      field_or_default("delta", &Usage::delta));
};

template <>
struct tessary::json::EnumTraits<Role> {
  static constexpr std::string_view kName = "Role";
  // These names carry no enumerator, so a name's position stands for its value: "assistant" at
  // index 1 is Role::kAssistant, which is also 1. The list must keep the order of the enum's
  // declaration, and this only works for enums numbered from 0 without gaps.
  static constexpr std::array<std::string_view, 3> kVariants = {"user", "assistant", "system"};
};

template <>
struct tessary::json::EnumTraits<Switch> {
  static constexpr std::string_view kName = "Switch";
  // The enumerators are 10 and 20, not positions 0 and 1, so each name is paired with its value
  // explicitly.
  static constexpr std::array<std::pair<std::string_view, Switch>, 2> kVariants = {
      {{"off", Switch::kOff}, {"on", Switch::kOn}}};
};

template <>
struct tessary::json::EnumTraits<Single> {
  static constexpr std::string_view kName = "Single";
  static constexpr std::array<std::string_view, 1> kVariants = {"only"};
};

template <>
struct tessary::json::RecordTraits<Message> {
  static constexpr std::string_view kName = "Message";
  // `title` swaps the normal string reader for LenientString, so a value of the wrong type there
  // does not fail the whole record. `text` keeps the strict reader, which leaves both behaviours
  // in one type.
  static constexpr auto kFields =
      std::make_tuple(field("role", &Message::role), field("text", &Message::text),
                      field_or_default("tags", &Message::tags), field("usage", &Message::usage),
                      field_or_default("extra", &Message::extra),
                      field_or_default("title", &Message::title, read_with<LenientString>));
};

template <>
struct tessary::json::RecordTraits<Point> {
  static constexpr std::string_view kName = "Point";
  static constexpr auto kFields =
      std::make_tuple(field("x", &Point::x), field("y", &Point::y), field("label", &Point::label));
};

namespace tessary::json {
namespace {

// The error of a text read, as shown to a user ("... at line L column C").
template <class T>
std::string text_error(std::string_view text) {
  auto result = read_as<T>(text);
  // A read that unexpectedly succeeds gives this marker, so the comparison in the caller fails
  // with readable text and error() is not called on a success.
  if (result) return "(no error)";
  return result.error().to_string();
}

// The error of reading the parsed text; the text itself must parse.
template <class T>
std::string tree_error(std::string_view text) {
  auto value = parse(text);
  // Worded unlike a read error, so a row whose text is malformed cannot pass by accident as a
  // failed conversion.
  if (!value) return "(does not parse: " + value.error().to_string() + ")";
  auto result = read_as_from_value<T>(*value);
  if (result) return "(no error)";
  // A parsed Value leads to errors without a source position, so the full string must equal the
  // bare message. These are EXPECT checks because the fatal ASSERT macros can only be used in
  // functions returning void, and this one returns a string.
  EXPECT_FALSE(result.error().position.has_value());
  EXPECT_EQ(result.error().to_string(), result.error().message);
  return result.error().message;
}

TEST(RecordRead, ObjectMembersInAnyOrderWithUnknownKeysSkipped) {
  // The first text puts `size` before `name` with a nested unknown value between them, which has
  // to be skipped as a whole to reach the next key. The second adds whitespace around each token.
  for (std::string_view text : {
           R"({"size":5,"zzz":[1,{"a":null,"b":[true]}],"name":"a.txt"})",
           R"( { "name" : "a.txt" , "other" : "x", "size" : 5 } )",
           R"({"n\u0061me":"a.txt","size":5})",  // an escaped key matches its unescaped text
       }) {
    SCOPED_TRACE(text);
    auto meta = read_record<UploadMeta>(text);
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->name, "a.txt");
    EXPECT_EQ(meta->mime, std::nullopt);
    EXPECT_EQ(meta->size, 5u);
    // The parsed Value is a temporary that dies at the end of this statement. The checks below
    // still hold because the record owns its strings.
    auto from_tree = read_record_from_value<UploadMeta>(*parse(text));
    ASSERT_TRUE(from_tree) << from_tree.error().to_string();
    EXPECT_EQ(from_tree->name, "a.txt");
    EXPECT_EQ(from_tree->size, 5u);
  }
}

TEST(RecordRead, OptionalAndDefaultedFields) {
  auto absent = read_record<UploadMeta>(R"({"name":"a"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->mime, std::nullopt);
  EXPECT_EQ(absent->size, 0u);  // value-initialized, not the member initializer

  auto null_mime = read_record<UploadMeta>(R"({"name":"a","mime":null})");
  ASSERT_TRUE(null_mime);
  EXPECT_EQ(null_mime->mime, std::nullopt);

  auto given = read_record<UploadMeta>(R"({"mime":"text/plain","name":"a\n\"b\"","size":0})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->mime, "text/plain");
  EXPECT_EQ(given->name, "a\n\"b\"");
}

TEST(RecordRead, KeysCompareExactly) {
  for (std::string_view text :
       {R"({"nam":"a"})", R"({"name ":"a"})", R"({"Name":"a"})", R"({"namee":"a"})"}) {
    EXPECT_EQ(read_record<UploadMeta>(text).error().message, "missing field `name`") << text;
  }
}

TEST(RecordRead, AliasFillsTheFieldAndCountsForDuplicates) {
  auto usage = read_record<Usage>(R"({"cost_usd_micros":12})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cost, 12u);
  // Duplicates are counted per field, not per spelling. Column 37 is the closing quote of the
  // second key: the first member and its comma end at column 21, a space follows, and the 15
  // characters of `"costUsdMicros"` fill columns 23 to 37.
  EXPECT_EQ(text_error<Usage>(R"({"cost_usd_micros":1, "costUsdMicros":2})"),
            "duplicate field `costUsdMicros` at line 1 column 37");
  EXPECT_EQ(tree_error<Usage>(R"({"cost_usd_micros":1, "costUsdMicros":2})"),
            "duplicate field `costUsdMicros`");
  // A missing field can only be known once the object ends, so the position is that of the closing
  // brace, here column 2.
  EXPECT_EQ(text_error<Usage>(R"({})"), "missing field `costUsdMicros` at line 1 column 2");
}

// Both messages are written out because the routes do not always differ by the position alone. For
// `[1,2,"p",4]` into Point, the text route reports trailing characters while the tree route
// reports invalid length 4.
struct ErrorCase {
  std::string_view text;
  std::string_view text_error;  // reading the text
  std::string_view tree_error;  // reading the parsed text; empty when the text does not parse
};

// One message for both routes; positions follow the value, key or bracket the error is about.
TEST(RecordRead, ErrorsOfTheObjectForm) {
  // A number that is an integer but does not fit, such as -1 for u64, is an "invalid value", while
  // another kind of value, such as 3.0, is an "invalid type" even when it is whole. Positions
  // point at the end of the offending value: in `{"name":[1, 2]}` the array opens at column 9, but
  // the error is at its closing bracket, column 14. In `{"name":"a" , "name" : 1}` the repeated
  // key is reported at column 20, before its wrongly typed value is considered.
  const ErrorCase cases[] = {
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 12",
       "invalid type: floating point `-1.5`, expected a string"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12",
       "invalid type: boolean `true`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"name":[1, 2]})", "invalid type: sequence, expected a string at line 1 column 14",
       "invalid type: sequence, expected a string"},
      {R"({"name":{"a":1}})", "invalid type: map, expected a string at line 1 column 15",
       "invalid type: map, expected a string"},
      // The first bad member ends the read; later members are not looked at.
      {R"({"name":[],"size":"x"})", "invalid type: sequence, expected a string at line 1 column 10",
       "invalid type: sequence, expected a string"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","size":3.0})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 22",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"name":"a","mime":5})",
       "invalid type: integer `5`, expected a string at line 1 column 20",
       "invalid type: integer `5`, expected a string"},
      {R"({"mime":null})", "missing field `name` at line 1 column 13", "missing field `name`"},
      {"{\n  \"size\": 1\n}", "missing field `name` at line 3 column 1", "missing field `name`"},
      {"{\n  \"name\": 7\n}", "invalid type: integer `7`, expected a string at line 2 column 11",
       "invalid type: integer `7`, expected a string"},
      // Not an object or array.
      {"5", "invalid type: integer `5`, expected struct UploadMeta at line 1 column 1",
       "invalid type: integer `5`, expected struct UploadMeta"},
      {R"( "a\"b" )",
       R"(invalid type: string "a\"b", expected struct UploadMeta at line 1 column 7)",
       R"(invalid type: string "a\"b", expected struct UploadMeta)"},
      {"null", "invalid type: null, expected struct UploadMeta at line 1 column 4",
       "invalid type: null, expected struct UploadMeta"},
      {"false", "invalid type: boolean `false`, expected struct UploadMeta at line 1 column 5",
       "invalid type: boolean `false`, expected struct UploadMeta"},
      // Only on the text route.
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", ""},
      {R"({"name":"a" , "name" : 1})", "duplicate field `name` at line 1 column 20", ""},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14", ""},
      {R"({"name":"a","zzz":[1,]})", "trailing comma at line 1 column 22", ""},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11", ""},
      {"", "EOF while parsing a value at line 1 column 0", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<UploadMeta>(c.text), c.text_error);
    // An empty tree message means the row applies to the text route only, so the tree check is
    // left out.
    if (!c.tree_error.empty()) {
      EXPECT_EQ(tree_error<UploadMeta>(c.text), c.tree_error);
    }
  }
}

TEST(RecordRead, DenyingUnknownFieldsRefusesThemOnBothRoutes) {
  auto strict = read_record<Strict>(R"({"b":2,"a":"x"})");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->b, 2);
  EXPECT_TRUE(read_record<Strict>(R"({"a":"x","bee":3})"));  // an alias is no unknown field
  // Denying unknown fields does not turn off the array form, which has no keys to refuse.
  EXPECT_TRUE(read_record<Strict>(R"(["x", 4])"));
  // The key itself is refused, at its closing quote in column 19, before its value or the later
  // `b` is read.
  EXPECT_EQ(text_error<Strict>(R"({"a":"x", "comment" : 1,"b":2})"),
            "unknown field `comment`, expected `a` or `b` at line 1 column 19");
  EXPECT_EQ(tree_error<Strict>(R"({"a":"x","comment":1,"b":2})"),
            "unknown field `comment`, expected `a` or `b`");
  EXPECT_EQ(text_error<Lone>(R"({"x":1})"),
            "unknown field `x`, expected `only` at line 1 column 4");
  // Without the switch an unknown key is still skipped.
  EXPECT_TRUE(read_record<UploadMeta>(R"({"name":"a","comment":1})"));
}

TEST(RecordRead, PositionalArrayForm) {
  auto point = read_record<Point>(R"([1, -2, "p"])");
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x, 1);
  EXPECT_EQ(point->y, -2);
  EXPECT_EQ(point->label, "p");
  // An optional position may hold null, but it may not be left out: `[1, 2]` is an error in the
  // table below, although the object form allows `label` to be absent.
  auto unlabeled = read_record_from_value<Point>(*parse(R"([1, 2, null])"));
  ASSERT_TRUE(unlabeled);
  EXPECT_EQ(unlabeled->label, std::nullopt);

  // After the last field the text route looks at what follows. A comma and then `]` is a trailing
  // comma, a comma and then `}` is a missing value, and a comma and then the start of another
  // value is trailing characters at that spot. The tree route already knows the full length, so it
  // reports 4 or 5 elements instead.
  const ErrorCase cases[] = {
      // Too few elements, also when only optional positions are missing.
      {"[1,2]", "invalid length 2, expected struct Point with 3 elements at line 1 column 5",
       "invalid length 2, expected struct Point with 3 elements"},
      {"[ ]", "invalid length 0, expected struct Point with 3 elements at line 1 column 3",
       "invalid length 0, expected struct Point with 3 elements"},
      // Element types are checked in order before the length.
      {R"([1,"y"])", R"(invalid type: string "y", expected i64 at line 1 column 6)",
       R"(invalid type: string "y", expected i64)"},
      // Too many: the text route stops at the first extra element.
      {R"([1,2,"p",4])", "trailing characters at line 1 column 10",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([1,2,null, {"a":1}, 5])", "trailing characters at line 1 column 12",
       "invalid length 5, expected 3 elements in sequence"},
      {R"([1,2,"p",])", "trailing comma at line 1 column 10", ""},
      {R"([1,2,"p",}])", "expected value at line 1 column 10", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<Point>(c.text), c.text_error);
    if (!c.tree_error.empty()) {
      EXPECT_EQ(tree_error<Point>(c.text), c.tree_error);
    }
  }
}

TEST(RecordRead, AnObjectOnlyRecordRefusesTheArrayFormOnBothRoutes) {
  EXPECT_TRUE(read_record<OneObject>(R"({"a":"x"})"));
  // The array is passed over before the error is placed, so column 5 is the closing bracket, not
  // the opening one.
  EXPECT_EQ(text_error<OneObject>(R"(["x"])"),
            "invalid type: sequence, expected struct OneObject at line 1 column 5");
  EXPECT_EQ(tree_error<OneObject>(R"(["x"])"), "invalid type: sequence, expected struct OneObject");
}

TEST(RecordRead, NestedRecordsVectorsEnumsAndValues) {
  // `usage` is given in array form inside an object, which shows that each nested record picks its
  // own form: `[3,-4]` fills `cost` and then `delta`.
  constexpr std::string_view kText =
      R"({"role":"assistant","text":"hi","tags":["a","b"],"usage":[3,-4],"extra":{"k":[null]}})";
  for (bool from_tree : {false, true}) {
    SCOPED_TRACE(from_tree);
    // Both routes must give the same result type for this conditional to compile, so one set of
    // checks covers both.
    auto message =
        from_tree ? read_record_from_value<Message>(*parse(kText)) : read_record<Message>(kText);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->role, Role::kAssistant);
    // The parentheses around the vector are needed: the preprocessor would otherwise split the
    // macro arguments at the comma inside the braces.
    EXPECT_EQ(message->tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(message->usage);
    EXPECT_EQ(message->usage->cost, 3u);
    EXPECT_EQ(message->usage->delta, -4);
    ASSERT_TRUE(message->extra.is_object());
    EXPECT_TRUE(message->extra["k"][0].is_null());
  }

  // A Value field takes null as the value null; an absent one is defaulted (also null).
  auto null_extra = read_record<Message>(R"({"role":"user","text":"","usage":null,"extra":null})");
  ASSERT_TRUE(null_extra);
  EXPECT_TRUE(null_extra->extra.is_null());
  EXPECT_FALSE(null_extra->usage);

  // Errors inside a nested record keep positions from the whole text. The missing `costUsdMicros`
  // is reported at column 44, the inner closing brace, not at the outer one in column 45. The
  // value 5000000000 is refused because i32 ends at 2147483647.
  const ErrorCase cases[] = {
      {R"({"role":"bot","text":""})",
       "unknown variant `bot`, expected one of `user`, `assistant`, `system` at line 1 column 13",
       "unknown variant `bot`, expected one of `user`, `assistant`, `system`"},
      {R"({"role":1})", "invalid type: integer `1`, expected enum Role at line 1 column 9",
       "invalid type: integer `1`, expected enum Role"},
      {R"({"role":"user","text":"","tags":"a"})",
       R"(invalid type: string "a", expected a sequence at line 1 column 35)",
       R"(invalid type: string "a", expected a sequence)"},
      {R"({"role":"user","text":"","tags":["a",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 38",
       "invalid type: integer `2`, expected a string"},
      {R"({"role":"user","text":"","usage":{"delta":1}})",
       "missing field `costUsdMicros` at line 1 column 44", "missing field `costUsdMicros`"},
      {R"({"role":"user","text":"","usage":{"costUsdMicros":1,"delta":5000000000}})",
       "invalid value: integer `5000000000`, expected i32 at line 1 column 70",
       "invalid value: integer `5000000000`, expected i32"},
      {R"({"role":"user","text":"","usage":"free"})",
       R"(invalid type: string "free", expected struct Usage at line 1 column 39)",
       R"(invalid type: string "free", expected struct Usage)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_error<Message>(c.text), c.text_error);
    // Unlike the other tables, this loop has no check for an empty tree message, so each row added
    // here must parse and must fill in both messages.
    EXPECT_EQ(tree_error<Message>(c.text), c.tree_error);
  }
}

TEST(RecordRead, EnumVariantsByPairsAndTheirMessages) {
  EXPECT_EQ(read_as<Switch>(R"("on")"), Switch::kOn);
  EXPECT_EQ(read_as_from_value<Switch>(Value("off")), Switch::kOff);
  // Variant names are matched by case, so `On` is not `on`. Two variants are joined with "or",
  // while the three of Role are listed after "one of".
  EXPECT_EQ(text_error<Switch>(R"("On")"),
            "unknown variant `On`, expected `off` or `on` at line 1 column 4");
  EXPECT_EQ(text_error<Single>(R"("")"), "unknown variant ``, expected `only` at line 1 column 2");
  EXPECT_EQ(read_as<Single>(R"("only")"), Single::kOnly);
}

TEST(RecordRead, LenientStringTurnsOtherValuesIntoEmpty) {
  // One sample each of a number, null, an array, an object and a boolean. None of them is a
  // string, so `title` must come out empty while the rest of the record still reads.
  for (std::string_view title : {"5", "null", "[1,{}]", "{\"a\":[]}", "false"}) {
    const std::string text = R"({"role":"user","text":"","title":)" + std::string(title) + "}";
    SCOPED_TRACE(text);
    auto message = read_record<Message>(text);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->title, "");
    EXPECT_EQ(read_record_from_value<Message>(*parse(text))->title, "");
  }
  auto given = read_record<Message>(R"({"role":"user","text":"","title":"T\u00e9"})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->title, "T\xc3\xa9");
  // Skipped values are still checked.
  EXPECT_EQ(text_error<Message>(R"({"role":"user","text":"","title":[1,}})"),
            "expected value at line 1 column 37");
}

// Scalars through the single entry point: range and type rules of every integer width.
TEST(ReadAs, Scalars) {
  EXPECT_EQ(read_as<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read_as<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(read_as<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(read_as<std::uint8_t>("255"), 255);
  EXPECT_EQ(read_as<std::uint64_t>("0"), 0u);
  EXPECT_EQ(read_as<double>("1"), 1.0);
  EXPECT_EQ(read_as<double>("-5"), -5.0);
  // A double cannot hold this integer exactly. The literal on the right is rounded in the same
  // way, so the two compare equal.
  EXPECT_EQ(read_as<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(read_as<double>("0.25"), 0.25);
  EXPECT_EQ(read_as<bool>(" true "), true);
  EXPECT_EQ(read_as<std::optional<std::uint32_t>>("null"), std::nullopt);
  EXPECT_EQ(read_as<std::optional<std::uint32_t>>("3"), 3u);
  EXPECT_EQ(read_as<std::vector<bool>>("[true,false]"), (std::vector<bool>{true, false}));
  EXPECT_TRUE(read_as<Value>("null")->is_null());
  // The two escapes form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(read_as<std::string>(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");

  struct Case {
    std::string_view text;
    // Each instance of text_error has this same signature whatever its target type, so one table
    // can mix integers, booleans, doubles and vectors.
    std::string (*read)(std::string_view);
    std::string_view error;
  };
  // The kind of number is settled before its range. 18446744073709551616 is one past the u64 limit
  // and becomes a floating point number, so it fails by type, not by value. `-0` and `1e2` also
  // count as floating point, shown as `-0.0` and `100.0`, and no integer type takes them even
  // though they are whole.
  const Case cases[] = {
      {"5000000000", text_error<std::uint32_t>,
       "invalid value: integer `5000000000`, expected u32 at line 1 column 10"},
      {"18446744073709551615", text_error<std::int64_t>,
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20"},
      {"18446744073709551616", text_error<std::uint64_t>,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", text_error<std::uint64_t>,
       "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", text_error<std::uint64_t>,
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"1e2", text_error<std::uint64_t>,
       "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"256", text_error<std::uint8_t>,
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"65536", text_error<std::uint16_t>,
       "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-2147483649", text_error<std::int32_t>,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"2147483648", text_error<std::int32_t>,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {R"("1")", text_error<std::uint16_t>,
       R"(invalid type: string "1", expected u16 at line 1 column 3)"},
      {"null", text_error<std::int64_t>, "invalid type: null, expected i64 at line 1 column 4"},
      {R"("x")", text_error<double>,
       R"(invalid type: string "x", expected f64 at line 1 column 3)"},
      {"1", text_error<bool>, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"{}", text_error<std::vector<std::int32_t>>,
       "invalid type: map, expected a sequence at line 1 column 2"},
      {R"([1,"a"])", text_error<std::vector<std::int32_t>>,
       R"(invalid type: string "a", expected i32 at line 1 column 6)"},
      {"1e400", text_error<double>, "number out of range at line 1 column 5"},
      {"1 2", text_error<std::uint64_t>, "trailing characters at line 1 column 3"},
      // Strings are shown quoted for reading, not JSON-escaped.
      {R"("a\"b\u200b")", text_error<std::uint64_t>,
       R"(invalid type: string "a\"b\u{200b}", expected u64 at line 1 column 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

// Values built in code may hold non-negative numbers as signed integers.
TEST(ReadAs, FromValuesBuiltInCode) {
  // The int 5 is signed, yet it must be accepted for an unsigned target. What matters is whether
  // the value fits, which is why -1 fails below.
  EXPECT_EQ(read_as_from_value<std::uint64_t>(Value(5)), 5u);
  EXPECT_EQ(read_as_from_value<std::uint8_t>(Value(-1)).error().message,
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_as_from_value<std::int32_t>(Value(1.5)).error().message,
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(read_as_from_value<double>(Value(-3)), -3.0);
  Value point = Value::array({1, 2});
  EXPECT_EQ(read_record_from_value<Point>(point).error().to_string(),
            "invalid length 2, expected struct Point with 3 elements");
}

TEST(ReadRecordAt, ReadsOneMemberOfALargerDocument) {
  constexpr std::string_view kDocument =
      "{\"cmd\":\"upload\",\n \"args\":{\"name\":\"old\"},\n \"args\": "
      "{\"name\":\"a\",\"size\":9}, "
      "\"bad\": {\"name\":\"b\",\"size\":\"big\"}}";
  // The offset is only meaningful together with the document it was found in, so the same text is
  // passed to the read below. The first "args" holds the name "old", so reading "a" shows that the
  // later one was found.
  auto offset = find_member(kDocument, "args");
  ASSERT_TRUE(offset);
  auto meta = read_record_at<UploadMeta>(kDocument, *offset);  // the last "args" counts
  ASSERT_TRUE(meta) << meta.error().to_string();
  EXPECT_EQ(meta->name, "a");
  EXPECT_EQ(meta->size, 9u);

  auto bad = find_member(kDocument, "bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(read_record_at<UploadMeta>(kDocument, *bad).error().to_string(),
            R"(invalid type: string "big", expected u64 at line 3 column 63)");
  auto cmd = find_member(kDocument, "cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(read_as_at<std::string>(kDocument, *cmd), "upload");
}

TEST(RecordRead, LargeStringsAndDeepNesting) {
  std::string big(3'000'000, 'x');
  // Puts a single `\n` escape in the middle of a very long string. The backslash replaces one x
  // and the `n` is inserted after it, so the raw text has 3,000,001 characters. The escape decodes
  // to one, which gives 3,000,000 with the newline at index 1,000,000.
  big[1'000'000] = '\\';
  big.insert(1'000'001, "n");
  const std::string text = "{\"name\":\"" + big + "\"}";
  auto meta = read_record<UploadMeta>(text);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name.size(), 3'000'000u);
  EXPECT_EQ(meta->name[1'000'000], '\n');

  // An unknown member nested far too deep is refused, not overflowed.
  const std::string deep =
      "{\"name\":\"a\",\"zzz\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The brackets are balanced, so depth is the only thing wrong with this text. The limit has to
  // hold even for a member that is merely skipped, since no field named `zzz` exists.
  EXPECT_EQ(read_record<UploadMeta>(deep).error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tessary::json
