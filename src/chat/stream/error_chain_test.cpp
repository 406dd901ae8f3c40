/*
 * Checks the joined text for no causes, for two, and for one whose text is empty.
 */
#include "chat/stream/error_chain.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::chat {
namespace {

TEST(ErrorChainFormat, OnePiecePerCause) {
  EXPECT_EQ(error_chain_format({}), "");
  const std::vector<std::string> causes = {"A", "B"};
  EXPECT_EQ(error_chain_format(causes), " <- A <- B");
  // An empty cause still gets its separator.
  const std::vector<std::string> empty_text = {""};
  EXPECT_EQ(error_chain_format(empty_text), " <- ");
}

}  // namespace
}  // namespace tessary::chat
