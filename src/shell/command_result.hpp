#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "shell/payload.hpp"

namespace tessary::shell {

// What a command answers the page with: a JSON text or raw bytes.
struct Answer {
  bool is_bytes = false;
  std::string json_text;
  Bytes bytes;

  static Answer json(const json::Value& value) { return {false, json::to_json(value), {}}; }
  // A JSON text that is sent as it is (a peer's reply, or text our writers made).
  static Answer raw_json(std::string text) { return {false, std::move(text), {}}; }
  static Answer raw_bytes(Bytes data) { return {true, {}, std::move(data)}; }
  static Answer null() { return {false, "null", {}}; }
};

// A command's result, or its error as a JSON text in the form of the error's own type (a
// plain sentence is a JSON string: see error_sentence).
using Outcome = std::expected<Answer, std::string>;

// A plain sentence as the JSON string the page receives.
std::string error_sentence(std::string_view sentence);

}  // namespace tessary::shell
