/*
 * Turns each way of answering an IPC call into an InvokeResponse and passes it to the AnswerOnce
 * member, which delivers one answer.
 */
#include "shell/reply.hpp"

#include <utility>

namespace tessary::shell {
namespace {

// The inner quotes belong to the text, since an error must be JSON.
InvokeResponse dropped_reply() {
  return {InvokeResponse::Kind::kErr, "\"The command ended without answering\"", {}};
}

}  // namespace

Reply::Reply(Deliver deliver) : once_(std::move(deliver), dropped_reply, "an IPC reply") {}

void Reply::ok_json(std::string json_text) {
  once_.answer({InvokeResponse::Kind::kOkJson, std::move(json_text), {}});
}

void Reply::ok_bytes(Bytes bytes) {
  once_.answer({InvokeResponse::Kind::kOkBytes, {}, std::move(bytes)});
}

void Reply::err(std::string json_text) {
  once_.answer({InvokeResponse::Kind::kErr, std::move(json_text), {}});
}

}  // namespace tessary::shell
