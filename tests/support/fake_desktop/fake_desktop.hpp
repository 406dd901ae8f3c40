#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/json/value.hpp"
#include "computer/look/look_port.hpp"
#include "platform/monitors.hpp"

namespace tessary::test {

// A scripted desktop for the look reader and the monitor list, described by JSON:
//   {"monitors":[{"rect":[l,t,r,b],"dpi":n}], "elements":[E], "points":[{"rect":[l,t,r,b],"id":s}],
//    "focused":s, "delay_ms":n}
//   E = {"id","type","name","help","aid","password","bounds":[l,t,r,b],"offscreen","aria",
//        "class","style","hwnd","ctrl_id","default_id","expand","controls":[ids],"children":[E]}
// "type" is a control type number or name ("Button", "Edit", "Window" ...). An element with
// "class" or "hwnd" has a native window. The element at a point is the "id" of the first
// "points" rectangle holding it; the DPI at a point is the "dpi" of the first monitor holding
// it. Every read of the source first waits "delay_ms".
class FakeDesktop final : public computer::LookPlatform, public platform::Monitors {
 public:
  // The desktop of `description`, or what is wrong with it.
  static std::expected<std::shared_ptr<FakeDesktop>, std::string> from_json(
      const json::Value& description);

  std::unique_ptr<computer::LookSource> open() override;
  std::optional<std::vector<platform::MonitorRect>> monitor_rects() override;

  struct Data;

 private:
  explicit FakeDesktop(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace tessary::test
