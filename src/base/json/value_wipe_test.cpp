#include "base/json/value_wipe.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace tessary::json {
namespace {

TEST(JsonValueWipe, EmptiesEveryStringAtAnyDepthAndKeepsKeysAndOtherValues) {
  auto value = parse(R"({"a":"secret one","b":[1,"two",{"c":"three"}],"d":true,"e":null})");
  ASSERT_TRUE(value);
  // Keep a view of one string's buffer to see that its bytes, not only its length, are gone.
  const std::string& deep = (*value)["b"][2]["c"].get_ref<const std::string&>();
  const char* buffer = deep.data();
  const std::size_t capacity = deep.capacity();
  json_value_wipe(*value);
  EXPECT_EQ(to_json(*value), R"({"a":"","b":[1,"",{"c":""}],"d":true,"e":null})");
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
}

}  // namespace
}  // namespace tessary::json
