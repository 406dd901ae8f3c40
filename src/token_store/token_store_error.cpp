/*
 * Renders a store error as a line of text for people and as a JSON object for programs. Both forms
 * test only for kUnavailable, so a kind added later would come out as the general failure.
 */
#include "token_store/token_store_error.hpp"

#include "base/json/writer.hpp"

namespace tessary::token_store {

std::string token_store_error_display(const TokenStoreError& error) {
  const char* prefix = error.kind == TokenStoreError::Kind::kUnavailable
                           ? "token store unavailable: "
                           : "token store operation failed: ";
  return prefix + error.message;
}

std::string token_store_error_serialize(const TokenStoreError& error) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("kind"),
                     error.kind == TokenStoreError::Kind::kUnavailable ? "unavailable" : "other");
  json::write_string(object.key("message"), error.message);
  object.close();
  return out;
}

}  // namespace tessary::token_store
