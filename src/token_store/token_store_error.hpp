#pragma once

#include <string>
#include <utility>

namespace tessary::token_store {

// The error of every sealed local store.
struct TokenStoreError {
  enum class Kind {
    kUnavailable,  // the machine cannot supply what the store needs (machine id, data folder)
    kOther,        // file input and output, the random generator, sealing, a bad path
  };

  Kind kind = Kind::kOther;
  std::string message{};

  static TokenStoreError unavailable(std::string message) {
    return {Kind::kUnavailable, std::move(message)};
  }
  static TokenStoreError other(std::string message) { return {Kind::kOther, std::move(message)}; }

  friend bool operator==(const TokenStoreError&, const TokenStoreError&) = default;
};

// "token store unavailable: {message}" or "token store operation failed: {message}".
std::string token_store_error_display(const TokenStoreError& error);

// {"kind": "unavailable" | "other", "message": text}, members in that order.
std::string token_store_error_serialize(const TokenStoreError& error);

}  // namespace tessary::token_store
