#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace tessary::computer {

// The helper's file name beside the program's own executable, on every platform.
inline constexpr std::string_view kHelperFileName = "agent-desktop.exe";
// The helper home's folder name inside the application data folder.
inline constexpr std::string_view kHelperHomeName = "computer-use";
// The most bytes of an answer that are read.
inline constexpr std::size_t kAnswerCap = 33'554'432;
// The deepest nesting of an answer that is read: an element tree nests two containers (a node
// and its children list) per level, and apps nest hundreds of levels.
inline constexpr std::size_t kAnswerDepth = 1024;
// The most bytes of a helper error's details digest.
inline constexpr std::size_t kDetailsCap = 2048;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_', the first a letter or a digit.
bool agent_session_id_valid(std::string_view text);

// How one helper process is started.
struct HelperCommand {
  std::filesystem::path program;
  std::vector<std::string> args;         // without the program itself
  std::filesystem::path working_folder;  // the home
  std::vector<std::string> environment;  // "NAME=value" entries
};

// "--session=<id>" first when the id is given and valid, then `args` in order. The environment
// is `inherited` ("NAME=value" entries) without any name starting "AGENT_DESKTOP_" and with
// "AGENT_DESKTOP_HOME" set to `home`.
HelperCommand agent_desktop_command(const std::filesystem::path& home,
                                    const std::filesystem::path& helper,
                                    const std::optional<std::string>& session,
                                    std::span<const std::string> args,
                                    std::span<const std::string> inherited);

// The result of one helper run when it gave no usable answer.
enum class RunFailureKind { kMissing, kNotStarted, kTimedOut, kUnreadable };

// "missing", "not_started", "timed_out", "unreadable".
std::string_view run_failure_kind_name(RunFailureKind kind);

struct HelperError {
  std::string code;
  std::string message;
  std::string retry = "unknown";
  std::string delivery = "unknown";
  std::optional<std::string> suggestion;
  std::optional<std::string> details;
  std::optional<std::string> kind;
  std::optional<std::string> after_action_delivery;

  friend bool operator==(const HelperError&, const HelperError&) = default;
};

// data (the "data" member, null when absent), not run, or a helper error.
using RunOutcome = std::variant<json::Value, RunFailureKind, HelperError>;

// Reads the helper's standard output: exactly one JSON object with only JSON white space around
// it, following the envelope rules; anything else is unreadable.
RunOutcome run_outcome_from_output(std::string_view output);

// A bounded copy: strings over 400 Unicode scalar values keep their first 400 and gain "…",
// arrays keep their first 12 items, objects keep every member.
json::Value json_strings_truncate(const json::Value& value);

// The compact JSON digest of an error's details and recovery, at most 2048 bytes, or none.
std::optional<std::string> helper_error_details(const json::Value& error);

}  // namespace tessary::computer
