#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The request a later launch sends the running copy: the byte 'H', a count (32 bits, this host's
// order) of the texts that follow, then the working folder and each argument, each as its size
// (32 bits) and its bytes.
namespace tessary::shell::plugins {

inline constexpr char kHandOverRequest = 'H';
inline constexpr std::uint32_t kMaxHandOverArgs = 4096;
inline constexpr std::uint32_t kMaxHandOverArgBytes = 1 << 20;

struct HandOver {
  std::string working_dir;
  std::vector<std::string> args;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The whole request, kHandOverRequest first.
std::string hand_over_write(std::string_view working_dir, const std::vector<std::string>& args);

// Reads exactly `size` bytes into `into`; false when the peer ended or failed first.
using ExactRead = std::function<bool(void* into, std::size_t size)>;

// The rest of a request after its 'H', read by `read`; none when it ends early, counts no text or
// more than kMaxHandOverArgs, or sizes a text over kMaxHandOverArgBytes. A text's room is taken
// only once its size passed that check.
std::optional<HandOver> hand_over_read(const ExactRead& read);

}  // namespace tessary::shell::plugins
