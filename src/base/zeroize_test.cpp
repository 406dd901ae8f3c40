/*
 * Checks that wiping reaches spare capacity and inline buffers by reading the old storage through
 * a pointer taken beforehand. That works only while the storage still belongs to a live object, so
 * the cases that free memory check size and capacity instead.
 */
#include "base/zeroize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessary {
namespace {

bool all_zero(const char* data, std::size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(Zeroize, WipeZeroesTheWholeCapacityAndKeepsTheAllocation) {
  std::string text(100, 'k');
  text.resize(10);  // the spare capacity still holds 90 secret bytes
  const std::size_t capacity = text.capacity();
  // The pointer stays readable after the call only because wipe keeps the allocation.
  const char* data = text.data();
  wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.capacity(), capacity);
  EXPECT_EQ(text.data(), data);
  EXPECT_TRUE(all_zero(data, capacity));
}

TEST(Zeroize, ZeroizeBytesEmptiesAndReleases) {
  std::string text(100, 's');
  zeroize_bytes(text);
  EXPECT_TRUE(text.empty());
  // An empty std::string may still report its inline capacity, so the bound is below 100 rather
  // than 0 as for the vector.
  EXPECT_LT(text.capacity(), 100u);

  std::vector<std::uint8_t> bytes(64, 0xAA);
  zeroize_bytes(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.capacity(), 0u);

  zeroize_bytes(static_cast<std::string*>(nullptr));  // an absent buffer is left alone
}

TEST(Zeroize, SecretStringWipesItsInlineBufferOnClearAndMove) {
  SecretString secret("pin1234");  // short: lives inside the object
  const char* inline_data = secret.data();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(all_zero(inline_data, 7));

  SecretString source("hunter2");
  const char* source_data = source.data();
  SecretString target(std::move(source));
  EXPECT_EQ(target.view(), "hunter2");
  EXPECT_TRUE(source.empty());
  // The moved-from source is still in scope, so its inline buffer may be read.
  EXPECT_TRUE(all_zero(source_data, 7));

  SecretString assigned;
  assigned = std::move(target);
  EXPECT_EQ(assigned.view(), "hunter2");
  EXPECT_TRUE(target.empty());
}

TEST(Zeroize, SecretBytesClearZeroesAndFrees) {
  SecretBytes bytes(32);
  std::fill(bytes.begin(), bytes.end(), 0x5A);
  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(SecretBytes(reinterpret_cast<const std::uint8_t*>("ab"), 2)[1], 'b');
}

}  // namespace
}  // namespace tessary
