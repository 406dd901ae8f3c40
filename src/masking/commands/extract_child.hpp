#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tessary::masking {

// The failure of one extraction run.
struct ExtractError {
  enum class Kind { kTooLarge, kUnreadable, kTimedOut, kCannotStart };
  Kind kind = Kind::kUnreadable;
  std::uint64_t size = 0;  // kTooLarge: the document's size in bytes

  friend bool operator==(const ExtractError&, const ExtractError&) = default;
};

// The sentence the front end shows for `error`.
std::string extract_error_display(const ExtractError& error);

// What a run depends on; tests replace the executable, the clock and the deadline.
struct ExtractChildOptions {
  // The executable started in the extraction mode; "/proc/self/exe" resolved when empty.
  std::string executable;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Output past this many bytes makes the run fail (the most the mode writes).
  std::size_t output_limit = 201'326'592;
};

// Runs the executable with "--tessary-extract-pdf" as a child, writes `document` to its
// standard input and answers its standard output (decoded lossily) when it exits with 0.
// The waits hold no thread. The child and anything it started are gone when this returns or is
// cancelled: it exited, or its process group was killed and the child waited for.
boost::asio::awaitable<std::expected<std::string, ExtractError>> extract_document_child_run(
    std::string document, ExtractChildOptions options = {});

}  // namespace tessary::masking
