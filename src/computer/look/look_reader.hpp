#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/look/look_port.hpp"
#include "computer/look/look_result.hpp"

namespace tessary::computer {

inline constexpr std::string_view kLookLogTarget = "app_lib::computer::look";
// How long a look may take, and how many may be running at once.
inline constexpr std::chrono::milliseconds kLookDeadline{300};
inline constexpr std::size_t kLookThreads = 2;
// The longest text a look keeps.
inline constexpr std::size_t kLookTextMaxChars = 256;

// Reads looks on threads of their own, so a window that never answers holds at most those
// threads and never the blocking pool the rest of the program waits on.
class LookReader {
 public:
  explicit LookReader(std::shared_ptr<LookPlatform> platform, std::size_t threads = kLookThreads);
  LookReader(const LookReader&) = delete;
  LookReader& operator=(const LookReader&) = delete;

  // Never fails: a look that cannot start (every thread busy), fails or takes longer than
  // kLookDeadline is Unavailable. A Point look whose first node misses the point by more than a
  // pixel is a Mismatch.
  boost::asio::awaitable<LookResult> read(LookTarget target);

 private:
  struct Slots;
  std::shared_ptr<LookPlatform> platform_;
  std::shared_ptr<Slots> slots_;
};

// The blocking work of one look: Read with the nodes, Untrusted, or none when the look failed.
// `deadline` bounds the waits the platform allows to be bounded.
std::optional<LookResult> uia_read_task(LookSource& source, const LookTarget& target,
                                        std::chrono::steady_clock::time_point deadline);

// The element, with a one-time-code flag from its neighbouring boxes, then its parent and
// grandparent without bounds.
std::vector<LookNode> uia_walk(LookSource& source, const LookElementPtr& element);
// The element's node without bounds.
LookNode uia_element_read(LookSource& source, const LookElement& element);
std::optional<LookBounds> uia_bounds_read(const LookElement& element);
std::string uia_role_name(LookSource& source, const LookElement& element);
// The trimmed value of `key` (ASCII case ignored) in "k=v;k=v" properties.
std::optional<std::string> aria_property(std::string_view properties, std::string_view key);
// The element's native window and its class name.
std::optional<std::pair<std::uint64_t, std::string>> native_class_name(LookSource& source,
                                                                       const LookElement& element);
bool is_ip_address_control(LookSource& source, const LookElement& element);
// The bounds, in order, of the edit elements that have bounds.
std::vector<LookBounds> edit_rects_collect(std::span<const LookElementPtr> elements);

}  // namespace tessary::computer
