/*
 * Checks that RawValue keeps a value's text byte for byte, both when read alone and as an element
 * of a list, and that its queries agree with that text. The shared spellings are ones that parsing
 * and writing again would change.
 */
#include "base/json/raw_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary::json {
namespace {

// Texts a Value would rewrite: key order, repeated keys, exponent and sign spellings, integers
// beyond 64 bits, escapes and white space inside the value.
const std::vector<std::string> kSpellings = {
    R"({"b":1,"a":2})",
    R"({"a":1,"a":2})",
    "1E5",
    "-0",
    "12345678901234567890123",
    R"(["\u00e9", 1.50, {"z" : [ ]}])",
};

TEST(RawValue, KeepsThePeersSpellingOfEveryValue) {
  for (const std::string& text : kSpellings) {
    // The white space added around the value must not become part of its text.
    auto value = RawValue::read("  " + text + "\n");
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(value->text(), text);
  }
}

TEST(RawValue, ReadsAsARecordFieldWithItsText) {
  for (const std::string& text : kSpellings) {
    // The elements are read in place from the text; going through a Value would lose the spelling.
    auto value = read_as<std::vector<RawValue>>("[" + text + ", null]");
    ASSERT_TRUE(value.has_value()) << text;
    ASSERT_EQ(value->size(), 2u);
    EXPECT_EQ((*value)[0].text(), text);
    EXPECT_TRUE((*value)[1].is_null());
  }
}

TEST(RawValue, RefusesWhatIsNotExactlyOneValue) {
  // In order: no value, an object cut short, two values, a trailing comma and a literal cut short.
  for (const std::string text : {"", "{", "1 2", R"({"a":1,})", "nul"}) {
    EXPECT_FALSE(RawValue::read(text).has_value()) << text;
  }
}

TEST(RawValue, MemberGivesTheTextOfItsLastOccurrence) {
  auto object = RawValue::read(R"({"data":{"y":1,"x":-0},"n":1E5,"data":{"b":1,"a":2}})");
  ASSERT_TRUE(object.has_value());
  // The first "data" holds a different object, so taking the first match would fail here.
  EXPECT_EQ(object->member("data")->text(), R"({"b":1,"a":2})");
  EXPECT_EQ(object->member("n")->text(), "1E5");
  EXPECT_FALSE(object->member("missing").has_value());
  EXPECT_FALSE(RawValue::read("[1]")->member("data").has_value());
}

TEST(RawValue, KindAndTreeFollowTheText) {
  EXPECT_TRUE(RawValue().is_null());
  EXPECT_EQ(RawValue().text(), "null");
  EXPECT_TRUE(RawValue::read(R"( {"a":[1]} )")->is_object());
  EXPECT_EQ(RawValue::read("-3")->kind(), ValueKind::kNumber);
  EXPECT_EQ(RawValue::read(R"("s")")->kind(), ValueKind::kString);
  EXPECT_EQ(RawValue::read(R"({"a":[1]})")->tree()["a"][0], 1);
  // Value keeps its members sorted by key, so "a" is written before "b" although "b" was given
  // first.
  EXPECT_EQ(RawValue::of(Value{{"b", 1}, {"a", true}}).text(), R"({"a":true,"b":1})");
}

}  // namespace
}  // namespace tessary::json
