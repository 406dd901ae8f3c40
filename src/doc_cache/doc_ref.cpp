/*
 * Turns a document reference sent as JSON into the request path of that document. from_value picks
 * the variant by "kind" and checks only that the needed members are strings. doc_ref_key then
 * encodes each id as one path segment and refuses ids that cannot be one. A reference can
 * therefore parse and still have no path, so both results need checking.
 */
#include "doc_cache/doc_ref.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/json/what.hpp"
#include "base/text/percent.hpp"

namespace tessary::doc_cache {
namespace {

constexpr std::size_t kMaxIdBytes = 512;

// The text member `key` of the object.
json::ValueStatus text_member(const json::Value& object, std::string_view key, std::string& out) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // A member that is present but null lands here, as a wrong type rather than a missing field.
  if (!found->is_string()) {
    return std::unexpected(json::invalid_type(json::describe(*found), "a string"));
  }
  out = found->get<std::string>();
  return {};
}

}  // namespace

std::expected<std::string, gateway::GatewayError> encode_doc_id_segment(std::string_view id) {
  const bool dots_only = std::ranges::all_of(id, [](char c) { return c == '.'; });
  // Percent-encoding leaves dots as they are, and "." or ".." as a whole segment can be resolved
  // away in a URL path. The limit counts bytes before encoding: 512 bytes that all need it give
  // 1536 characters.
  if (id.empty() || id.size() > kMaxIdBytes || dots_only) {
    return std::unexpected(gateway::GatewayError::invalid_argument("not a document id"));
  }
  return text::url_path_segment_encode(id);
}

std::expected<std::string, gateway::GatewayError> doc_ref_key(const DocRef& ref) {
  using Result = std::expected<std::string, gateway::GatewayError>;
  return std::visit(
      [](const auto& r) -> Result {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, FileRef>) {
          auto run = encode_doc_id_segment(r.run_id);
          if (!run) return std::unexpected(run.error());
          auto name = encode_doc_id_segment(r.filename);
          if (!name) return std::unexpected(name.error());
          return "/v2/runs/" + *run + "/artifacts/" + *name + "/download";
        } else if constexpr (std::is_same_v<R, ArtifactRef>) {
          auto file = encode_doc_id_segment(r.file_id);
          if (!file) return std::unexpected(file.error());
          // The id's own slashes are encoded by now, so "f/1" gives "/v2/artifacts/f%2F1/content"
          // and cannot add a segment.
          return "/v2/artifacts/" + *file + "/content";
        } else {
          // This branch takes every alternative not named above, so a new one in DocRef needs its
          // own branch before it.
          auto conversation = encode_doc_id_segment(r.conversation_id);
          if (!conversation) return std::unexpected(conversation.error());
          auto file = encode_doc_id_segment(r.file_id);
          if (!file) return std::unexpected(file.error());
          return "/v2/conversations/" + *conversation + "/files/" + *file + "/download";
        }
      },
      ref);
}

}  // namespace tessary::doc_cache

namespace tessary::json {

ValueStatus ValueReader<doc_cache::DocRef>::from_value(const Value& value, T& out) {
  if (!value.is_object()) {
    return std::unexpected(
        json::invalid_type(json::describe(value), "internally tagged enum DocRef"));
  }
  std::string kind;
  if (auto tag = doc_cache::text_member(value, "kind", kind); !tag) return tag;
  if (kind == "file") {
    // Filled apart from `out`, which is assigned only once all members are read; a failed read
    // leaves `out` as it was.
    doc_cache::FileRef ref;
    if (auto f = doc_cache::text_member(value, "runId", ref.run_id); !f) return f;
    if (auto f = doc_cache::text_member(value, "filename", ref.filename); !f) return f;
    out = std::move(ref);
  } else if (kind == "artifact") {
    doc_cache::ArtifactRef ref;
    if (auto f = doc_cache::text_member(value, "fileId", ref.file_id); !f) return f;
    out = std::move(ref);
  } else if (kind == "chatFile") {
    doc_cache::ChatFileRef ref;
    if (auto f = doc_cache::text_member(value, "conversationId", ref.conversation_id); !f) return f;
    if (auto f = doc_cache::text_member(value, "fileId", ref.file_id); !f) return f;
    out = std::move(ref);
  } else {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `file`, `artifact`, `chatFile`", kind));
  }
  return {};
}

}  // namespace tessary::json
