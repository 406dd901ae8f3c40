/*
 * Makes random test input for the chat stream: ChatFrame objects, JSON values, and envelope texts
 * ranging from well formed to broken. Random choices draw from the Rng the caller passes in, so
 * one added draw shifts those that follow. Objects come from random_value and random_frame_of,
 * while the append_ functions write JSON text directly, which lets them produce repeated keys, odd
 * number spellings and extra whitespace. valid_payload joins the two by serializing a random
 * frame. same_value and same_frame then compare results by written text as well as by type or
 * operator==.
 */
#include "chat/stream/frame_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/writer.hpp"
#include "chat/stream/chat_frame_json.hpp"
#include "chat/stream/gateway_kind.hpp"

namespace tessary::chat::testgen {
namespace {

using json::Value;

// Uniform in 0 to n - 1. n must be at least 1: for 0 the unsigned n - 1 wraps to the largest value
// and the result is no longer a usable index.
std::size_t below(Rng& rng, std::size_t n) {
  return static_cast<std::size_t>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng));
}

// below gives 0 to 99, so 0 percent never holds and 100 always does.
bool chance(Rng& rng, unsigned percent) { return below(rng, 100) < percent; }

// Returns a reference into items, so the array must outlive its use; the tables here are static or
// at namespace scope.
template <class T, std::size_t N>
const T& pick(Rng& rng, const std::array<T, N>& items) {
  return items[below(rng, N)];
}

// Each piece is a whole character or word, so pieces joined in any order stay valid UTF-8. The set
// mixes characters JSON must escape, a slash that it may escape, and multi-byte sequences.
constexpr auto kPieces = std::to_array<std::string_view>({
    "a",
    "Hi",
    " ",
    "\"",
    "\\",
    "\t",
    "\n",
    "\x01",
    "\x1f",
    "\x7f",
    "/",
    "caf\xC3\xA9",
    "\xE4\xB8\xAD",
    "\xF0\x9F\x98\x80",
    "\xE2\x80\xA8",
    "word",
});

// Always finite, which matters because JSON has no spelling for NaN or infinity. The edges include
// negative zero, the smallest subnormal 5e-324, and 2 to the power 64, which is one past the
// largest uint64.
double random_double(Rng& rng) {
  static constexpr std::array<double, 12> kEdges = {
      0.0, -0.0, 0.5, 1.0, 3.0, 1e16, 1e-7, 1e300, 5e-324, 0.1, -2.5e-5, 1.8446744073709552e19,
  };
  if (chance(rng, 60)) return pick(rng, kEdges);
  return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
}

Value random_number(Rng& rng) {
  switch (below(rng, 4)) {
    case 0: {
      // The last edge is 2 to the power 63, the first integer that no longer fits an int64.
      static constexpr std::array<std::uint64_t, 5> kEdges = {
          0, 1, 9, std::numeric_limits<std::uint64_t>::max(),
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1};
      return Value(pick(rng, kEdges));
    }
    case 1:
      // A shift of 0 to 63 bits leaves 64 down to 1 random bits, so numbers of every magnitude
      // turn up. Since C++17 the left operand of a shift is evaluated first, which fixes the order
      // of the two draws.
      return Value(static_cast<std::uint64_t>(rng() >> below(rng, 64)));
    case 2: {
      // These edges are all negative; non-negative integers come from the two unsigned cases
      // above.
      static constexpr std::array<std::int64_t, 3> kEdges = {
          -1, std::numeric_limits<std::int64_t>::min(), -42};
      return Value(pick(rng, kEdges));
    }
    default:
      return Value(random_double(rng));
  }
}

std::optional<std::string> maybe_text(Rng& rng) {
  if (chance(rng, 40)) return std::nullopt;
  return random_text(rng);
}

// Comes out as unset in 40 percent of calls, and as true or false in 30 percent each.
std::optional<bool> maybe_bool(Rng& rng) {
  if (chance(rng, 40)) return std::nullopt;
  return chance(rng, 50);
}

std::optional<std::uint64_t> maybe_u64(Rng& rng) {
  if (chance(rng, 40)) return std::nullopt;
  return rng() >> below(rng, 64);
}

// With readable set, a present null becomes an empty object, so the optional is either unset or
// holds something other than null. This concerns optional members only: args of a step-start
// frame, for one, may be null even in a readable frame.
std::optional<Value> maybe_value(Rng& rng, bool readable) {
  if (chance(rng, 40)) return std::nullopt;
  Value value = random_value(rng, 3);
  if (readable && value.is_null()) value = Value::object();
  return value;
}

std::vector<std::string> texts(Rng& rng) {
  std::vector<std::string> out(below(rng, 4));
  for (std::string& text : out) text = random_text(rng);
  return out;
}

TokenUsage random_usage(Rng& rng) {
  // Braced initializers are evaluated left to right, so the draws have a fixed order, which
  // function call arguments would not guarantee. The first two counts are always set, the other
  // three may be absent.
  return TokenUsage{rng(), rng() >> below(rng, 64), maybe_u64(rng), maybe_u64(rng), maybe_u64(rng)};
}

// --- Envelopes -------------------------------------------------------------------------------

constexpr auto kGatewayKinds = std::to_array<std::string_view>({
    "token",
    "reasoning",
    "step-start",
    "step-finish",
    "plan",
    "confirm",
    "confirm_resolved",
    "question",
    "clarify",
    "refused",
    "handoff",
    "agent_addressed",
    "agent_working",
    "accepted",
    "space_ask",
    "final",
    "cache",
    "text_retract",
    "progress",
    "memory_proposal",
    "artifact_revision",
    "file_saved",
    "tool_search",
    "compaction",
    "error",
    "done",
    "agent-text",
    "agent-thinking",
    "agent-tool-call",
    "agent-tool-result",
    "agent-finish",
    "routed",
    "queued",
    "hb",
    "step_start",
    "step_finish",
    "",
    "Token",
    "unknown",
    "agent-text",
    "queued",
    "hb",
});

// Every key any kind reads, a few aliases, the two steering members and some strangers.
constexpr auto kPayloadKeys = std::to_array<std::string_view>({
    "text",           "gatewayKind", "started",      "toolName",     "args",
    "callId",         "serverId",    "serverSlug",   "integrations", "result",
    "error",          "intent",      "plan",         "threadId",     "ask_phrase",
    "confirmId",      "summary",     "preview",      "approved",     "by",
    "questionId",     "question",    "options",      "actorLabel",   "reason",
    "agentId",        "taskId",      "wakesRunId",   "channel",      "senderHumanId",
    "agentName",      "requestId",   "acceptedAt",   "entryId",      "conversationId",
    "spaceId",        "channelId",   "replayed",     "usage",        "stoppedReason",
    "stopped_reason", "model",       "autoRouted",   "citations",    "readTokens",
    "read_tokens",    "writeTokens", "write_tokens", "ratio",        "keep",
    "_gateway_kind",  "other",
});

// The remaining keys that frame kinds read, then near misses of "text" in other case or with a
// trailing space, the empty key, and strangers.
constexpr auto kMoreKeys = std::to_array<std::string_view>({
    "retry",
    "awaitingConfirm",
    "pointer",
    "partialLeg",
    "toolUseId",
    "proposalId",
    "initiatorHumanId",
    "content",
    "status",
    "createdAt",
    "query",
    "count",
    "tools",
    "foldedCount",
    "message",
    "code",
    "retryable",
    "x",
    "TEXT",
    "text ",
    "",
    "seq",
});

// Kept as text because a parsed number would lose the spelling. The list steps just past both
// integer ranges (18446744073709551616 is one above the uint64 maximum, -9223372036854775809 one
// below the int64 minimum) and has whole numbers in floating notation, such as 3.0 and 1e3.
constexpr auto kNumberTexts = std::to_array<std::string_view>({
    "0",
    "1",
    "18446744073709551615",
    "18446744073709551616",
    "-1",
    "-9223372036854775808",
    "-9223372036854775809",
    "3.0",
    "1e3",
    "-0",
    "0.5",
    "1E-7",
    "12345678901234567890123",
    "-0.0",
    "7",
    "2",
});

// Writes a JSON string of `text` with a random mix of plain and escaped characters.
void append_string(std::string& out, Rng& rng, std::string_view text,
                   unsigned escape_percent = 20) {
  out.push_back('"');
  // Decided once per string, so a string either stays as plain as JSON allows or has about 30
  // percent of its ASCII characters escaped.
  const bool escapes = chance(rng, escape_percent);
  // The loop variable is unsigned so that bytes of 0x80 and above compare as large numbers; as
  // negative chars they would fall under the control character test. They are copied as they are,
  // which keeps UTF-8 sequences whole.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (escapes && c < 0x80 && chance(rng, 30)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Appends one character as a surrogate pair. The division is integral: 20 gives 3 percent, 100
  // gives 16, but 4 and 5 give 0. Keys and kinds, written with 4 and 5, therefore never gain
  // trailing characters and still decode to the given text.
  if (chance(rng, escape_percent / 6)) {
    out.append(chance(rng, 50) ? "\\uD83D\\uDE00" : "\\ud83d\\ude00");
  }
  if (chance(rng, escape_percent / 6)) out.append("\\n\\/");
  out.push_back('"');
}

// Adds whitespace that JSON permits between tokens, in 15 percent of calls.
void append_space(std::string& out, Rng& rng) {
  if (!chance(rng, 15)) return;
  static constexpr auto kSpaces = std::to_array<std::string_view>({" ", "\n", "\t ", "\r\n  "});
  out.append(pick(rng, kSpaces));
}

void append_value_text(std::string& out, Rng& rng, int depth);

// Writes the key and its colon, with optional whitespace around both; the caller adds the comma
// before it and the value after it.
void append_key(std::string& out, Rng& rng, std::string_view key) {
  append_space(out, rng);
  append_string(out, rng, key, 4);
  append_space(out, rng);
  out.push_back(':');
  append_space(out, rng);
}

// Of six equal shares, null and booleans get one each, numbers and strings two each.
void append_scalar_text(std::string& out, Rng& rng) {
  switch (below(rng, 6)) {
    case 0:
      out.append("null");
      break;
    case 1:
      out.append(chance(rng, 50) ? "true" : "false");
      break;
    case 2:
    case 3:
      out.append(pick(rng, kNumberTexts));
      break;
    default:
      append_string(out, rng, random_text(rng));
      break;
  }
}

void append_value_text(std::string& out, Rng& rng, int depth) {
  // At depth 0 only scalars remain, which ends the recursion, since each nested call passes depth
  // - 1. Above that, three of five choices are still scalars.
  const std::size_t choice = depth <= 0 ? 0 : below(rng, 5);
  if (choice < 3) {
    append_scalar_text(out, rng);
  } else if (choice == 3) {
    out.push_back('[');
    const std::size_t n = below(rng, 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      append_space(out, rng);
      append_value_text(out, rng, depth - 1);
    }
    out.push_back(']');
  } else {
    out.push_back('{');
    const std::size_t n = below(rng, 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      // Keys are not checked against earlier ones, so an object may repeat a key, which a Value
      // built through operator[] is not meant to show.
      append_key(out, rng, chance(rng, 50) ? pick(rng, kPayloadKeys) : pick(rng, kMoreKeys));
      append_value_text(out, rng, depth - 1);
    }
    out.push_back('}');
  }
}

// A value for a payload member: mostly one its field accepts, sometimes any value.
void append_member_value(std::string& out, Rng& rng, std::string_view key) {
  // Comes before the tests on the key, so even a flag or a count sometimes gets an array or object
  // in its place.
  if (chance(rng, 15)) {
    append_value_text(out, rng, 3);
    return;
  }
  if (key == "usage") {
    if (chance(rng, 30)) {
      out.push_back('[');
      // TokenUsage has five fields, so 4 to 6 elements cover a list that is one short, exact, or
      // one too long. Null appears from the third element on, where the optional fields begin.
      const std::size_t n = 4 + below(rng, 3);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        if (i >= 2 && chance(rng, 40)) {
          out.append("null");
        } else {
          out.append(pick(rng, kNumberTexts));
        }
      }
      out.push_back(']');
      return;
    }
    static constexpr auto kUsageKeys = std::to_array<std::string_view>(
        {"inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens", "costUsdMicros",
         "cost_usd_micros", "other"});
    out.push_back('{');
    const std::size_t n = below(rng, 6);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      // The first two slots mostly take inputTokens and outputTokens, the two counts that are not
      // optional. With n below 2 at least one of them is still missing.
      append_key(out, rng, i < 2 && chance(rng, 80) ? kUsageKeys[i] : pick(rng, kUsageKeys));
      if (chance(rng, 85)) {
        out.append(chance(rng, 10) ? "null" : pick(rng, kNumberTexts));
      } else {
        append_scalar_text(out, rng);
      }
    }
    out.push_back('}');
    return;
  }
  // Keys found in none of these lists end up with a text at the bottom. A new flag, number or free
  // JSON field must be added to its list, or it will mostly be given strings.
  static constexpr auto kBools = std::to_array<std::string_view>(
      {"started", "approved", "replayed", "autoRouted", "partialLeg", "retryable"});
  for (std::string_view name : kBools) {
    if (name == key) {
      out.append(chance(rng, 10) ? "null" : (chance(rng, 50) ? "true" : "false"));
      return;
    }
  }
  static constexpr auto kNumbers =
      std::to_array<std::string_view>({"readTokens", "read_tokens", "writeTokens", "write_tokens",
                                       "ratio", "keep", "count", "foldedCount"});
  for (std::string_view name : kNumbers) {
    if (name == key) {
      out.append(chance(rng, 5) ? "null" : pick(rng, kNumberTexts));
      return;
    }
  }
  if (key == "integrations" || key == "tools") {
    out.push_back('[');
    const std::size_t n = below(rng, 3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      // One element in ten is any scalar, so a list of strings may hold a number or null.
      if (chance(rng, 90)) {
        append_string(out, rng, random_text(rng));
      } else {
        append_scalar_text(out, rng);
      }
    }
    out.push_back(']');
    return;
  }
  static constexpr auto kValues =
      std::to_array<std::string_view>({"args", "result", "plan", "preview", "options", "citations",
                                       "retry", "awaitingConfirm", "pointer"});
  for (std::string_view name : kValues) {
    if (name == key) {
      append_value_text(out, rng, 3);
      return;
    }
  }
  if (key == "_gateway_kind") {
    if (chance(rng, 10)) {
      out.append("null");
    } else {
      append_string(out, rng, pick(rng, kGatewayKinds));
    }
    return;
  }
  if (chance(rng, 8)) {
    out.append("null");
  } else {
    append_string(out, rng, random_text(rng));
  }
}

// The data of a random frame of the kind that `gateway_kind` maps to, as the writer writes it,
// with a few members added in front (steering members, strangers, repeated fields).
std::string valid_payload(Rng& rng, std::string_view gateway_kind) {
  // Names that map to no frame kind get the payload of a token frame.
  const std::optional<FrameKind> kind = gateway_kind_to_frame(gateway_kind);
  const ChatFrame frame = random_frame_of(rng, kind ? *kind : FrameKind::kToken, /*readable=*/true);
  std::string text;
  chat_frame_to_json(frame, text);
  // Cuts the data out of the written frame: 8 is the length of ,"data": and the closing brace of
  // the envelope is dropped at the end. Text ending in ,"data":{"keep":7}} yields {"keep":7}. This
  // relies on the writer putting data last, after another member.
  const std::size_t start = text.find(",\"data\":") + 8;
  std::string data = text.substr(start, text.size() - 1 - start);
  // Kinds such as artifact_revision carry any JSON value; only an object can take extra members.
  if (data.empty() || data.front() != '{') return data;
  std::string extra;
  const std::size_t n = below(rng, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = chance(rng, 70) ? pick(rng, kPayloadKeys) : pick(rng, kMoreKeys);
    append_key(extra, rng, key);
    append_member_value(extra, rng, key);
    extra.push_back(',');
  }
  if (extra.empty()) return data;
  // Each extra member ends in a comma that joins it to the next. Before {} nothing follows, so the
  // last comma goes: "x":1, gives {"x":1}, while {"keep":7} becomes {"x":1,"keep":7}.
  if (data == "{}") extra.pop_back();
  return "{" + extra + data.substr(1);
}

// Writes zero to six members with keys from all kinds mixed, so the object is well-formed JSON but
// may lack what its kind requires.
std::string random_payload(Rng& rng) {
  std::string out = "{";
  const std::size_t n = below(rng, 7);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    std::string_view key;
    if (chance(rng, 10) && i > 0) {
      key = "text";  // repeated keys, mostly
    } else {
      key = chance(rng, 85) ? pick(rng, kPayloadKeys) : pick(rng, kMoreKeys);
    }
    append_key(out, rng, key);
    append_member_value(out, rng, key);
  }
  append_space(out, rng);
  out.push_back('}');
  return out;
}

}  // namespace

// Joins zero to four pieces, so at least one text in five is empty.
std::string random_text(Rng& rng) {
  std::string out;
  const std::size_t pieces = below(rng, 5);
  for (std::size_t i = 0; i < pieces; ++i) out.append(pick(rng, kPieces));
  return out;
}

Value random_value(Rng& rng, int depth) {
  // Depth 0 or less leaves only the four scalar choices. A start at depth 3 nests containers at
  // most three deep.
  const std::size_t choice = depth <= 0 ? below(rng, 4) : below(rng, 6);
  switch (choice) {
    case 0:
      return Value(nullptr);
    case 1:
      return Value(chance(rng, 50));
    case 2:
      return random_number(rng);
    case 3:
      return Value(random_text(rng));
    case 4: {
      Value array = Value::array();
      const std::size_t n = below(rng, 4);
      for (std::size_t i = 0; i < n; ++i) array.push_back(random_value(rng, depth - 1));
      return array;
    }
    default: {
      Value object = Value::object();
      const std::size_t n = below(rng, 4);
      for (std::size_t i = 0; i < n; ++i) {
        // Since C++17 the right side of an assignment is evaluated first, so the value is drawn
        // before its key. Keys can repeat, so n is an upper limit for distinct keys.
        object[random_text(rng)] = random_value(rng, depth - 1);
      }
      return object;
    }
  }
}

ChatFrame random_frame(Rng& rng, bool readable) {
  // The cast needs the FrameKind values to run from 0 to kFrameKindCount - 1 without gaps, as
  // with_frame_type also assumes.
  return random_frame_of(rng, static_cast<FrameKind>(below(rng, kFrameKindCount)), readable);
}

// Members are filled by position, so the arguments must follow the declaration order of each frame
// struct. Many neighbours have the same type, and swapping two of them in the struct would still
// compile. The switch has no default, which lets compilers warn about a kind that is not handled.
ChatFrame random_frame_of(Rng& rng, FrameKind kind, bool readable) {
  const auto text = [&rng] { return random_text(rng); };
  switch (kind) {
    case FrameKind::kToken:
      return {TokenFrame{text(), maybe_text(rng)}};
    case FrameKind::kReasoning:
      return {ReasoningFrame{text(), chance(rng, 50)}};
    case FrameKind::kStepStart: {
      // Gives three cases: no list, an empty list (texts may return none), and a filled one.
      std::optional<std::vector<std::string>> integrations;
      if (chance(rng, 50)) integrations = texts(rng);
      return {StepStartFrame{text(), random_value(rng, 3), text(), maybe_text(rng), maybe_text(rng),
                             std::move(integrations)}};
    }
    case FrameKind::kStepFinish:
      return {StepFinishFrame{text(), random_value(rng, 3), maybe_text(rng)}};
    case FrameKind::kPlan:
      return {PlanFrame{text(), random_value(rng, 3), maybe_text(rng), maybe_text(rng)}};
    case FrameKind::kConfirm:
      return {ConfirmFrame{text(), text(), maybe_text(rng), maybe_value(rng, readable)}};
    case FrameKind::kConfirmResolved:
      return {ConfirmResolvedFrame{text(), chance(rng, 50), text()}};
    case FrameKind::kQuestion:
      return {QuestionFrame{text(), text(), random_value(rng, 3), maybe_text(rng)}};
    case FrameKind::kClarify:
      return {ClarifyFrame{text()}};
    case FrameKind::kRefused:
      return {RefusedFrame{text()}};
    case FrameKind::kHandoff:
      return {HandoffFrame{text(), maybe_text(rng), maybe_text(rng), maybe_text(rng)}};
    case FrameKind::kAgentAddressed:
      return {AgentAddressedFrame{text(), maybe_text(rng), maybe_text(rng)}};
    case FrameKind::kAgentWorking:
      return {AgentWorkingFrame{text(), text(), text(), maybe_text(rng)}};
    case FrameKind::kAccepted:
      return {AcceptedFrame{maybe_text(rng), maybe_text(rng), maybe_text(rng)}};
    case FrameKind::kSpaceAsk:
      return {SpaceAskFrame{text(), maybe_text(rng), text(), maybe_text(rng), maybe_text(rng),
                            maybe_bool(rng)}};
    case FrameKind::kFinal:
      return {FinalFrame{text(), random_usage(rng), maybe_text(rng), maybe_text(rng),
                         maybe_bool(rng), maybe_value(rng, readable), maybe_value(rng, readable),
                         maybe_value(rng, readable), maybe_value(rng, readable), maybe_bool(rng)}};
    case FrameKind::kCache: {
      double ratio = random_double(rng);
      // JSON numbers cannot express NaN or infinity, so these ratios are kept for frames that need
      // not be read back.
      if (!readable && chance(rng, 30)) {
        static constexpr std::array<double, 3> kOdd = {std::numeric_limits<double>::quiet_NaN(),
                                                       std::numeric_limits<double>::infinity(),
                                                       -std::numeric_limits<double>::infinity()};
        ratio = pick(rng, kOdd);
      }
      return {CacheFrame{rng(), rng() >> below(rng, 64), ratio}};
    }
    case FrameKind::kTextRetract:
      return {TextRetractFrame{rng() >> below(rng, 64)}};
    case FrameKind::kProgress:
      return {ProgressFrame{text(), text()}};
    case FrameKind::kMemoryProposal:
      return {MemoryProposalFrame{text(), text(), text(), text(), text()}};
    case FrameKind::kArtifactRevision:
      return {ArtifactRevisionFrame{random_value(rng, 3)}};
    case FrameKind::kFileSaved:
      return {FileSavedFrame{random_value(rng, 3)}};
    case FrameKind::kToolSearch:
      return {ToolSearchFrame{text(), rng() >> below(rng, 64), texts(rng), maybe_text(rng)}};
    case FrameKind::kCompaction:
      return {CompactionFrame{maybe_text(rng), maybe_u64(rng)}};
    case FrameKind::kError:
      return {ErrorFrame{text(), maybe_text(rng), maybe_bool(rng)}};
    // Leaves the switch for the shared return below, which also serves a value outside the
    // enumeration.
    case FrameKind::kDone:
      break;
  }
  return {DoneFrame{}};
}

std::string random_envelope(Rng& rng) {
  std::string out;
  // Some leads are whitespace to JSON; the two multi-byte ones are not.
  if (chance(rng, 5)) {
    static constexpr auto kLead =
        std::to_array<std::string_view>({" ", "\n", "\xC2\xA0", "\xE3\x80\x80", "\t", "\r\n"});
    out.append(pick(rng, kLead));
  }
  // Of 100 shapes, 0 to 3 give an arbitrary JSON value, 4 and 5 a fixed malformed text, and the
  // other 94 an envelope object.
  const std::size_t shape = below(rng, 100);
  if (shape < 4) {
    append_value_text(out, rng, 2);  // JSON but (mostly) no envelope object
    return out;
  }
  if (shape < 6) {
    static constexpr auto kBroken = std::to_array<std::string_view>(
        {"{", "{\"kind\":\"token\",}", "{\"kind\" \"token\"}", "[1,", "nul", "{\"a\":1}x"});
    out.append(pick(rng, kBroken));
    return out;
  }

  // key is plain text that append_key escapes on output; value is finished JSON text and is copied
  // unchanged.
  struct Member {
    std::string key;
    std::string value;
  };
  std::vector<Member> members;
  // Entries listed twice in kGatewayKinds, such as "hb", come up twice as often. The choice also
  // steers valid_payload below, even when the kind member is left out or replaced by a scalar.
  const std::string_view kind = pick(rng, kGatewayKinds);
  if (!chance(rng, 5)) {
    std::string value;
    if (chance(rng, 5)) {
      append_scalar_text(value, rng);
    } else {
      append_string(value, rng, kind, 5);
    }
    members.push_back({"kind", std::move(value)});
  }
  if (!chance(rng, 5)) {
    std::string data;
    const std::size_t data_shape = below(rng, 100);
    if (data_shape < 4) {
      append_value_text(data, rng, 2);
    } else {
      data.push_back('{');
      bool first = true;
      // Tracks the comma itself, because each member of data is optional and any of them may come
      // first.
      const auto add = [&](std::string_view key, std::string_view value) {
        if (!first) data.push_back(',');
        first = false;
        append_key(data, rng, key);
        data.append(value);
      };
      if (chance(rng, 20)) add("seq", "4");
      if (!chance(rng, 5)) {
        std::string payload;
        // Gives null in 5 percent, any JSON value in 5, a payload fitting the kind in 50, and
        // loosely mixed members in 40.
        const std::size_t payload_shape = below(rng, 100);
        if (payload_shape < 5) {
          payload = "null";
        } else if (payload_shape < 10) {
          append_value_text(payload, rng, 2);
        } else if (payload_shape < 60) {
          payload = valid_payload(rng, kind);
        } else {
          payload = random_payload(rng);
        }
        add("payload", payload);
        // A second payload after the real one tests how a repeated member is treated; the same
        // goes for the repeated "kind" further down.
        if (chance(rng, 2)) add("payload", "null");
      }
      if (chance(rng, 10)) add("x", "[1,{\"y\":null}]");
      data.push_back('}');
    }
    members.push_back({"data", std::move(data)});
  }
  if (chance(rng, 10)) members.push_back({"v", "2"});
  if (chance(rng, 3)) members.push_back({"kind", "\"done\""});
  // Often puts data ahead of kind, so a reader cannot count on knowing the kind first. The size
  // test keeps front and back from being called on an empty vector.
  if (chance(rng, 50) && members.size() > 1) std::swap(members.front(), members.back());

  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_key(out, rng, members[i].key);
    out.append(members[i].value);
  }
  append_space(out, rng);
  out.push_back('}');
  // The second ending is not whitespace to JSON, so it leaves stray text after the object.
  if (chance(rng, 5)) out.append(chance(rng, 50) ? " \n" : "\xE2\x80\xA8");
  return out;
}

// Writes token envelopes that are plain in about 70 percent of cases and otherwise carry one
// deviation. It works from the inside out: the payload object becomes the value of a data member,
// and data the value of an envelope member.
std::string random_token_envelope(Rng& rng) {
  // Each member is a key and its value's text; appended in a random order, with a comma between.
  // In the service's own arrangement the first member stays first and is written plainly, so
  // that the envelope begins as the service writes it.
  using Members = std::vector<std::pair<std::string, std::string>>;
  const bool arranged = chance(rng, 40);
  const auto object = [&rng, arranged](Members members) {
    // An arranged object keeps its first member out of the shuffle, so the list must not be empty;
    // each list below starts with one member.
    std::shuffle(members.begin() + (arranged ? 1 : 0), members.end(), rng);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (arranged && i == 0) {
        out.append("\"" + members[i].first + "\":");
      } else {
        append_key(out, rng, members[i].first);
      }
      out.append(members[i].second);
    }
    append_space(out, rng);
    out.push_back('}');
    return out;
  };
  const auto strangers = [&rng](Members& members, std::string_view prefix) {
    // Adds up to two members with distinct names, such as "p2" and "p1". The prefix shows which
    // object they belong to and keeps them apart from real keys.
    for (std::size_t n = below(rng, 3); n > 0; --n) {
      std::string value;
      append_scalar_text(value, rng);
      members.emplace_back(std::string(prefix) + std::to_string(n), std::move(value));
    }
  };
  // At most one member off the plain form, placed in one of the three objects.
  const std::size_t odd = chance(rng, 30) ? below(rng, 9) : 9;
  const std::size_t odd_at = below(rng, 3);
  const auto add_odd = [&](Members& members, std::size_t at) {
    if (odd_at != at) return;
    static constexpr auto kSteering =
        std::to_array<std::string_view>({"gatewayKind", "_gateway_kind", "requestId"});
    // Cases 0 to 3 are added here, to the object that odd_at names: 0 payload, 1 data, 2 envelope.
    // Values 4 to 8 take effect below, where the text, the payload and the kind are built,
    // whatever odd_at is; 9 changes nothing.
    switch (odd) {
      case 0:
        members.emplace_back(std::string(pick(rng, kSteering)), "\"agent-text\"");
        break;
      case 1:
        members.emplace_back("nested", chance(rng, 50) ? "[1]" : "{\"a\":null}");
        break;
      case 2:
        members.emplace_back("te\\u0078t", "\"x\"");
        break;
      case 3:
        members.emplace_back("s", "\"\\uD83D\\uDE00\"");
        break;
      default:
        break;
    }
  };

  std::string text;
  // At 100 percent the string is always in escaping mode, though each ASCII character is still
  // escaped only 30 percent of the time.
  append_string(text, rng, random_text(rng), odd == 4 ? 100 : 20);
  Members payload = {{"text", std::move(text)}};
  if (odd == 5) payload.emplace_back("text", "\"again\"");
  strangers(payload, "p");
  add_odd(payload, 0);
  // For 6 the payload collected above is dropped and null takes its place.
  Members data = {{"payload", odd == 6 ? "null" : object(std::move(payload))}};
  strangers(data, "d");
  add_odd(data, 1);
  static constexpr auto kKinds =
      std::to_array<std::string_view>({"\"reasoning\"", "\"agent-text\"", "\"tok\\u0065n\"", "7"});
  Members envelope = {{"kind", odd == 7 ? std::string(pick(rng, kKinds)) : "\"token\""},
                      {"data", object(std::move(data))}};
  if (odd == 8) envelope.emplace_back("kind", "\"token\"");
  strangers(envelope, "e");
  add_odd(envelope, 2);
  return object(std::move(envelope));
}

// Equal text alone could hide a difference in type, so the types have to match too.
bool same_value(const Value& a, const Value& b) {
  return a.type() == b.type() && json::to_json(a) == json::to_json(b);
}

// Written text and operator== must both agree. Comparison of doubles by itself would take 0.0 and
// -0.0 as equal.
bool same_frame(const ChatFrame& a, const ChatFrame& b) {
  if (a.kind() != b.kind()) return false;
  std::string text_a;
  std::string text_b;
  chat_frame_to_json(a, text_a);
  chat_frame_to_json(b, text_b);
  return text_a == text_b && a == b;
}

}  // namespace tessary::chat::testgen
