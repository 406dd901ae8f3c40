#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.hpp"
#include "gateway/gateway_error.hpp"

namespace tessary::doc_cache {

// A file a run produced.
struct FileRef {
  std::string run_id;
  std::string filename;
};
// The content of an artifact.
struct ArtifactRef {
  std::string file_id;
};
// A file of a conversation.
struct ChatFileRef {
  std::string conversation_id;
  std::string file_id;
};

// A service document, as the page names it: an object tagged by "kind" ("file", "artifact",
// "chatFile"); other members are ignored.
using DocRef = std::variant<FileRef, ArtifactRef, ChatFileRef>;

// One id as a path segment: 1 to 512 bytes, not dots only; every byte but A-Z a-z 0-9 - . _ ~
// as "%XX". Else invalid_argument "not a document id".
std::expected<std::string, gateway::GatewayError> encode_doc_id_segment(std::string_view id);

// The request path of the document ("/v2/...").
std::expected<std::string, gateway::GatewayError> doc_ref_key(const DocRef& ref);

}  // namespace tessary::doc_cache

template <>
struct tessary::json::ValueReader<tessary::doc_cache::DocRef> {
  using T = tessary::doc_cache::DocRef;
  static ReadStatus read(Reader& reader, T& out) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto done = from_value(*value, out); !done) {
      return std::unexpected(reader.error_here(std::move(done.error())));
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, T& out);
};
