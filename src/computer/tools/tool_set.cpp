/*
 * Starts from the desktop tools' table, then has the Excel and browser libraries add their bodies
 * in place.
 */
#include "computer/tools/tool_set.hpp"

#include "computer/browser/browser.hpp"
#include "computer/office/excel.hpp"

namespace tessary::computer {

ToolBodies computer_tool_set() {
  ToolBodies bodies = computer_tool_bodies();
  excel_tool_bodies_add(bodies);
  browser_tool_bodies_add(bodies);
  return bodies;
}

}  // namespace tessary::computer
