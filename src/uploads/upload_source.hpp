#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/json/record.hpp"

namespace tessary::uploads {

// A file only the web view holds: its bytes come through the byte feed. "webview" is the front
// end's own name of it (only logged); "size" is trusted as sent.
struct WebviewSource {
  std::string webview;
  std::uint64_t size = 0;
  friend bool operator==(const WebviewSource&, const WebviewSource&) = default;
};

// A file named by a file token; its length is the one recorded with the token.
struct TokenSource {
  std::string token;
  friend bool operator==(const TokenSource&, const TokenSource&) = default;
};

// Where a job's bytes come from, told apart by its keys: the first form that reads wins.
using UploadSource = std::variant<WebviewSource, TokenSource>;

inline constexpr std::string_view kUploadSourceMismatch =
    "data did not match any variant of untagged enum UploadSource";

}  // namespace tessary::uploads

template <>
struct tessary::json::RecordTraits<tessary::uploads::WebviewSource> {
  using T = tessary::uploads::WebviewSource;
  static constexpr std::string_view kName = "WebviewSource";
  static constexpr auto kFields =
      std::make_tuple(field("webview", &T::webview), field("size", &T::size));
};

template <>
struct tessary::json::RecordTraits<tessary::uploads::TokenSource> {
  using T = tessary::uploads::TokenSource;
  static constexpr std::string_view kName = "TokenSource";
  static constexpr auto kFields = std::make_tuple(field("token", &T::token));
};

template <>
struct tessary::json::ValueReader<tessary::uploads::UploadSource> {
  using T = tessary::uploads::UploadSource;
  static ReadStatus read(Reader& reader, T& out) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto done = from_value(*value, out); !done) {
      return std::unexpected(reader.error_here(std::move(done.error())));
    }
    return {};
  }
  static ValueStatus from_value(const Value& value, T& out) {
    if (auto webview = read_as_from_value<tessary::uploads::WebviewSource>(value)) {
      out = std::move(*webview);
      return {};
    }
    if (auto token = read_as_from_value<tessary::uploads::TokenSource>(value)) {
      out = std::move(*token);
      return {};
    }
    return std::unexpected(std::string(tessary::uploads::kUploadSourceMismatch));
  }
};
