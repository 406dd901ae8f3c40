/*
 * Decodes an upload body, hands the bytes to a child run and answers the extracted text as a JSON
 * string; a failure of either step ends the coroutine with an error sentence.
 */
#include "masking/commands/extract_document.hpp"

#include <string>

#include "gateway/upload.hpp"

namespace tessary::masking {

boost::asio::awaitable<shell::Outcome> extract_document(shell::Payload body,
                                                        ExtractChildOptions options) {
  auto bytes = gateway::upload_body_decode(body);
  if (!bytes)
    co_return std::unexpected(shell::error_sentence(gateway::gateway_error_display(bytes.error())));
  std::string document(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The document is a second copy; clear alone keeps the capacity, so shrink_to_fit asks for it
  // back before the long child run.
  bytes->clear();
  bytes->shrink_to_fit();
  const std::expected<std::string, ExtractError> text =
      co_await extract_document_child_run(std::move(document), std::move(options));
  if (!text) co_return std::unexpected(shell::error_sentence(extract_error_display(text.error())));
  const json::Value answer = std::move(*text);
  co_return shell::Answer::json(answer);
}

}  // namespace tessary::masking
