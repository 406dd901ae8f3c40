/*
 * Looks up a command call's arguments in its JSON payload, words the decoding errors and turns a
 * body's outcome or exception into the reply. The argument decoders ask for one key at a time; the
 * first lookup parses the text and later ones share the tree or the stored error. Returned
 * pointers lead into that tree, so they hold only while the CallArgs lives.
 */
#include "lib/command.hpp"

#include "base/exception_text.hpp"
#include "base/json/value_wipe.hpp"
#include "base/log.hpp"

namespace tessary::lib {
namespace {

constexpr std::string_view kLog = "app_lib";

}  // namespace

std::expected<const json::Value*, std::string> CallArgs::member(std::string_view key) {
  if (!call_.payload.is_json()) return std::unexpected(bytes_payload(key));
  if (!parsed_ && !parse_error_) {
    auto value = json::parse(call_.payload.json_text);
    if (value) {
      parsed_ = std::move(*value);
    } else {
      // Kept so that a later argument gets the same error without a second parse.
      parse_error_ = value.error().to_string();
    }
  }
  if (parse_error_) return std::unexpected(invalid_args(key, *parse_error_));
  // An array or a bare null counts as lacking the key, so the decoder decides whether that is an
  // error.
  if (!parsed_->is_object()) return nullptr;
  const auto it = parsed_->find(key);
  if (it == parsed_->end()) return nullptr;
  return &*it;
}

std::expected<json::Value*, std::string> CallArgs::member_mut(std::string_view key) {
  auto found = member(key);
  if (!found) return std::unexpected(std::move(found.error()));
  return const_cast<json::Value*>(*found);  // the tree is this object's own
}

void CallArgs::wipe_payload() {
  // The tree holds its own copies of the strings, so wiping the text alone would leave them in
  // memory.
  if (parsed_) json::json_value_wipe(*parsed_);
  if (call_.payload.is_json()) wipe(call_.payload.json_text);
}

std::string CallArgs::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CallArgs::invalid_args(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string CallArgs::bytes_payload(std::string_view key) const {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key);
}

void answer(shell::Reply& reply, Outcome outcome) {
  if (!outcome) {
    reply.err(std::move(outcome.error()));
  } else if (outcome->is_bytes) {
    reply.ok_bytes(std::move(outcome->bytes));
  } else {
    reply.ok_json(std::move(outcome->json_text));
  }
}

void answer_internal_error(std::string_view name, shell::Reply& reply, std::exception_ptr failure) {
  const std::string what = exception_text(failure);
  log::error(kLog, "command {} failed: {}", name, what);
  // The body may have thrown after the reply was given; then the failure is only logged.
  if (reply.pending()) reply.err(error_sentence("internal error: " + what));
}

}  // namespace tessary::lib
