#pragma once

#include <string>

#include "shell/answer_once.hpp"
#include "shell/payload.hpp"

namespace tessary::shell {

// The answer to one IPC call as the backend delivers it to the page.
struct InvokeResponse {
  enum class Kind { kOkJson, kOkBytes, kErr };

  bool ok() const { return kind != Kind::kErr; }
  friend bool operator==(const InvokeResponse&, const InvokeResponse&) = default;

  Kind kind = Kind::kErr;
  std::string json_text{};  // the result (kOkJson) or the error (kErr), a JSON text
  Bytes bytes{};            // kOkBytes
};

// The one answer of an IPC call. Movable into async work and answerable from any thread; a second
// answer is ignored (a panic in debug builds). Dropped unanswered, it answers with an error.
class Reply {
 public:
  using Deliver = std::move_only_function<void(InvokeResponse)>;

  explicit Reply(Deliver deliver);

  void ok_json(std::string json_text);
  void ok_bytes(Bytes bytes);
  void err(std::string json_text);

  // True while this object holds a call that has not been answered.
  bool pending() const { return once_.pending(); }

 private:
  detail::AnswerOnce<InvokeResponse> once_;
};

}  // namespace tessary::shell
