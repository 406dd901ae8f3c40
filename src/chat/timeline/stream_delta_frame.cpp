/*
 * Turns one delta of a run's stream into one frame for the front end. The delta's JSON is looked
 * into as a tree, its "kind" selects a branch, and that branch copies over the members that pass
 * their own checks, so one bad member does not cost the rest of the frame. Values that must keep
 * their exact text are taken from the raw frame instead of the tree. The hand-off builder and the
 * time stamp are separate entry points, and the hand-off branch goes through the same builder as
 * outside callers.
 */
#include "chat/timeline/stream_delta_frame.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "chat/timeline/json_member.hpp"

namespace tessary::chat {
namespace {

// These limits are compared with size(), so they count bytes, while the prompt and note limits
// count characters. The minimum of 5 is the four-byte prefix plus at least one more character.
constexpr std::size_t kImageRefMin = 5;
constexpr std::size_t kImageRefMax = 64;
constexpr std::size_t kArgTextMax = 32;
constexpr std::size_t kSiteMax = 253;
constexpr std::size_t kGateIdMax = 128;

// UTF-8 bytes after the first of a character have 10 as their top two bits, so skipping them
// counts each character once.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first `limit` scalar values of valid UTF-8 `text` (all of it when shorter).
std::size_t prefix_of_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Tested before counting, so the cut falls on the first byte of the character that no longer
    // fits. For a two-byte letter followed by "a" and a limit of 1, byte 0 is counted, byte 1 is
    // skipped and the result is 2.
    if (chars == limit) return i;
    ++chars;
  }
  return text.size();
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_image_ref(std::string_view ref) {
  if (ref.size() < kImageRefMin || ref.size() > kImageRefMax) return false;
  if (!ref.starts_with("att_") && !ref.starts_with("fil_")) return false;
  // The size check above guarantees that there is something after the four prefix bytes.
  return std::all_of(ref.begin() + 4, ref.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Empty or overlong text is dropped whole, never shortened.
std::optional<std::string> short_string(const json::Value& object, std::string_view key) {
  std::optional<std::string> text = json_string(object, key);
  if (text && (text->empty() || text->size() > kArgTextMax)) return std::nullopt;
  return text;
}

std::optional<ToolStartArgs> tool_args(const json::Value& frame) {
  const json::Value* args = json_member(frame, "args");
  if (args == nullptr || !args->is_object()) return std::nullopt;
  ToolStartArgs out;
  if (std::optional<std::string> prompt = json_string(*args, "prompt")) {
    // A blank or overlong prompt is left out rather than cut, unlike a status note.
    if (!text::trim_white_space(*prompt).empty() && char_count(*prompt) <= kToolPromptMaxChars) {
      out.prompt = std::move(prompt);
    }
  }
  if (const json::Value* images = json_member(*args, "images"); images && images->is_array()) {
    for (const json::Value& element : *images) {
      // The cap counts the references kept, so malformed and repeated ones use up no place. The
      // kept ones stay in the order of their first appearance.
      if (out.images.size() == kToolImagesMax) break;
      if (!element.is_string()) continue;
      const auto& ref = element.get_ref<const json::Value::string_t&>();
      if (!is_image_ref(ref)) continue;
      if (std::find(out.images.begin(), out.images.end(), ref) != out.images.end()) continue;
      out.images.push_back(ref);
    }
  }
  out.size = short_string(*args, "size");
  out.quality = short_string(*args, "quality");
  // With nothing left after the checks there are no args at all, which keeps an empty "args"
  // object out of the frame.
  if (!out.size && !out.quality && !out.prompt && out.images.empty()) return std::nullopt;
  return out;
}

std::optional<ToolBatch> tool_batch(const json::Value& frame) {
  const json::Value* batch = json_member(frame, "batch");
  if (batch == nullptr) return std::nullopt;
  auto read = json::read_record_from_value<ToolBatch>(*batch);
  // The index counts from 1 and a batch has at least two calls: 2 of 3 passes, while 0 of 3, 4 of
  // 3 and 1 of 1 are dropped. The test of `read` must come first because the others look inside
  // it.
  if (!read || read->total < 2 || read->index < 1 || read->index > read->total) {
    return std::nullopt;
  }
  return *read;
}

SubToolStart tool_start(const json::Value& f, std::int64_t seq, std::optional<std::string> run) {
  SubToolStart out;
  out.seq = seq;
  out.tool_name = json_string_or_empty(f, "toolName");
  out.tool_use_id = json_string_or_empty(f, "toolUseId");
  out.external = json_boolean(f, "external");
  out.detail = json_nonempty_string(f, "detail");
  out.server_slug = json_nonempty_string(f, "serverSlug");
  if (const json::Value* list = json_member(f, "integrations"); list && list->is_array()) {
    std::vector<std::string> names;
    for (const json::Value& element : *list) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
    // A list without a single string counts as absent, so an empty "integrations" is not sent.
    if (!names.empty()) out.integrations = std::move(names);
  }
  out.native = json_boolean(f, "native");
  out.run_id = std::move(run);
  out.batch = tool_batch(f);
  out.args = tool_args(f);
  return out;
}

// Stands in for a frame that did not qualify, so that the delta's seq still reaches the front end.
SubDelta empty_delta(std::int64_t seq, std::optional<std::string> run) {
  return SubDelta{seq, std::string(), std::move(run)};
}

}  // namespace

// Each branch returns its own frame, which is why `run` can be moved out in several places: only
// one of those moves happens per call.
ThreadFrame stream_delta_to_frame(StreamDeltaDto delta) {
  // Looked into as a tree; the values passed on are taken from the service's own text.
  // A frame that is no object has no members.
  const json::Value f = delta.frame.is_object() ? delta.frame.tree() : json::Value();
  const std::int64_t seq = delta.seq;
  std::optional<std::string> run =
      delta.run_id.empty() ? std::nullopt : std::optional<std::string>(delta.run_id);
  const json::Value* kind_member = json_member(f, "kind");
  // The view points into the tree `f`, so `f` must stay alive and unchanged while the branches
  // compare it. An absent or non-string kind gives an empty view, which matches no branch and ends
  // as a plain text delta.
  const std::string_view kind = kind_member != nullptr && kind_member->is_string()
                                    ? std::string_view(kind_member->get_ref<const std::string&>())
                                    : std::string_view();

  if (kind == "status") {
    SubStatus out;
    out.status = json_string_or_empty(f, "status");
    // The status frame takes the plain id, empty or not, whereas `run` turns an empty id into an
    // absent one.
    out.run_id = std::move(delta.run_id);
    if (std::optional<std::string> note = json_nonempty_string(f, "note")) {
      // The cut is a byte position on a character boundary, so the shortened note remains valid
      // UTF-8.
      note->resize(prefix_of_chars(*note, kStatusNoteMaxChars));
      out.note = std::move(note);
    }
    return out;
  }
  if (kind == "effort") return SubEffort{json_string_or_empty(f, "effort")};
  if (kind == "reasoning" || kind == "thinking") {
    SubReasoning out{seq, json_string_or_empty(f, "text"), std::move(run), false};
    // Comparing with true makes an absent or non-boolean "started" count as false. A "thinking"
    // delta never carries the mark.
    if (kind == "reasoning") out.started = json_boolean(f, "started") == true;
    return out;
  }
  if (kind == "progress") {
    return SubProgress{seq, json_string_or_empty(f, "text"), json_nonempty_string(f, "toolUseId"),
                       std::move(run)};
  }
  if (kind == "question") {
    SubQuestion out;
    out.entry_id = json_nonempty_string(f, "entryId");
    out.run_id = json_nonempty_string(f, "runId");
    // The frame's own run id wins and the delta's only fills the gap.
    if (!out.run_id) out.run_id = std::move(run);
    out.question_id = json_string_or_empty(f, "questionId");
    out.question = json_string_or_empty(f, "question");
    // Read from the raw frame, not from `f`, so the options go out with the text they came in
    // with.
    if (std::optional<json::RawValue> options = delta.frame.member("options")) {
      out.options = std::move(*options);
    }
    out.created_at = json_string_or_empty(f, "createdAt");
    return out;
  }
  if (kind == "sandbox") {
    return SubSandbox{seq, json_string_or_empty(f, "stream"), json_string_or_empty(f, "text"),
                      std::move(run)};
  }
  if (kind == "tool_start") return tool_start(f, seq, std::move(run));
  if (kind == "tool_finish") {
    SubToolFinish out;
    out.seq = seq;
    out.tool_use_id = json_string_or_empty(f, "toolUseId");
    out.status = json_string_or_empty(f, "status");
    out.duration_ms = json_unsigned_integer(f, "durationMs");
    out.error = json_nonempty_string(f, "error");
    // An image that is not a JSON object, null included, is dropped.
    if (std::optional<json::RawValue> image = delta.frame.member("image");
        image && image->is_object()) {
      out.image = std::move(image);
    }
    out.not_run = json_boolean(f, "notRun");
    out.run_id = std::move(run);
    return out;
  }
  if (kind == "handoff_ask") {
    std::optional<std::string> run_id = json_nonempty_string(f, "runId");
    // Copied rather than moved, because the empty delta below still needs `run` when the hand-off
    // is refused.
    if (!run_id) run_id = run;
    std::optional<ThreadFrame> handoff =
        handoff_frame_build(std::nullopt, std::move(run_id), json_string(f, "gateId"),
                            json_member(f, "handoff"), json_string(f, "question"));
    if (handoff) return std::move(*handoff);
    return empty_delta(seq, std::move(run));
  }
  if (kind == "image_partial") {
    SubImagePartial out;
    std::optional<std::string> tool_use_id = json_nonempty_string(f, "toolUseId");
    std::optional<std::uint64_t> index = json_unsigned_integer(f, "index");
    out.data_b64 = json_nonempty_string(f, "dataB64");
    out.download_path = json_nonempty_string(f, "downloadPath");
    // The two has_value results are equal when both sources are present or both are missing, so
    // exactly one of inline data and download path is accepted.
    if (!tool_use_id || !index || out.data_b64.has_value() == out.download_path.has_value()) {
      return empty_delta(seq, std::move(run));
    }
    out.tool_use_id = std::move(*tool_use_id);
    out.index = *index;
    out.mime = json_nonempty_string(f, "mime");
    out.width = json_unsigned_integer(f, "width");
    out.height = json_unsigned_integer(f, "height");
    out.run_id = std::move(run);
    return out;
  }
  // Reached by unknown and missing kinds as well, so their text still gets through as a delta.
  return SubDelta{seq, std::move(delta.text), std::move(run)};
}

// Checks run from the reason to the site to the gate id, and the first that fails ends the build
// with no frame. The run id and the question cannot cause a refusal; they are only left out.
std::optional<ThreadFrame> handoff_frame_build(std::optional<std::string> entry_id,
                                               std::optional<std::string> run_id,
                                               std::optional<std::string> gate_id,
                                               const json::Value* handoff,
                                               std::optional<std::string> question) {
  if (handoff == nullptr || !handoff->is_object()) return std::nullopt;
  const std::string reason = json_string_or_empty(*handoff, "reason");
  if (reason != "mfa" && reason != "login" && reason != "person" && reason != "captcha") {
    return std::nullopt;
  }
  std::optional<std::string> site_text = json_string(*handoff, "site");
  if (!site_text) return std::nullopt;
  std::string site(text::trim_white_space(*site_text));
  for (char& c : site) {
    // Lowercasing comes before the character check, which accepts lowercase letters only.
    // "Example.COM" becomes "example.com" and passes, but "example.com:80" fails on the colon.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool site_ok =
      !site.empty() && site.size() <= kSiteMax && std::all_of(site.begin(), site.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      });
  if (!site_ok) return std::nullopt;
  // Only an absent id falls back to the hand-off's. One given as "" stays and is refused by the
  // next check.
  if (!gate_id) gate_id = json_string(*handoff, "gateId");
  if (!gate_id || gate_id->empty() || gate_id->size() > kGateIdMax) return std::nullopt;
  if (run_id && run_id->empty()) run_id.reset();
  std::optional<std::string> kept_question;
  // The question is kept for the "person" reason alone, trimmed, and a blank one is dropped.
  if (reason == "person" && question) {
    const std::string_view trimmed = text::trim_white_space(*question);
    if (!trimmed.empty()) kept_question.emplace(trimmed);
  }
  return SubHandoff{std::move(entry_id), std::move(run_id),       std::move(*gate_id), reason,
                    std::move(site),     std::move(kept_question)};
}

// A frame holds one alternative, so at most one of the two moves of `ts` takes place. An absent
// `ts` clears a stamp already set.
ThreadFrame frame_stamp_ts(ThreadFrame frame, std::optional<std::string> ts) {
  if (auto* start = std::get_if<SubToolStart>(&frame)) start->ts = std::move(ts);
  if (auto* finish = std::get_if<SubToolFinish>(&frame)) finish->ts = std::move(ts);
  return frame;
}

}  // namespace tessary::chat
