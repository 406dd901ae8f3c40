/*
 * Looks up each name of kToolNames in the assembled table, so a listed tool without a body fails
 * by name.
 */
#include "computer/tools/tool_set.hpp"

#include <gtest/gtest.h>

#include "computer/tools/tool_names.hpp"

namespace tessary::computer {
namespace {

TEST(ToolSetTest, EveryToolOfTheServerHasItsBody) {
  const ToolBodies bodies = computer_tool_set();
  for (std::string_view name : kToolNames) EXPECT_NE(bodies.find(name), nullptr) << name;
}

}  // namespace
}  // namespace tessary::computer
