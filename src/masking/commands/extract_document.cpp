#include "masking/commands/extract_document.hpp"

#include <string>

#include "base/async/blocking.hpp"
#include "gateway/upload.hpp"

namespace tessary::masking {

boost::asio::awaitable<shell::Outcome> extract_document(shell::Payload body,
                                                        ExtractChildOptions options) {
  auto bytes = gateway::upload_body_decode(body);
  if (!bytes)
    co_return std::unexpected(shell::error_sentence(gateway::gateway_error_display(bytes.error())));
  auto run = [document = std::move(*bytes), options = std::move(options)] {
    const std::string_view view(reinterpret_cast<const char*>(document.data()), document.size());
    return extract_document_child_run(view, options);
  };
  std::expected<std::string, ExtractError> text =
      std::unexpected(ExtractError{ExtractError::Kind::kCannotStart, 0});
  try {
    text = co_await async::run_blocking(std::move(run));
  } catch (...) {
    // A blocking task that failed or was dropped is a run that could not start.
  }
  if (!text) co_return std::unexpected(shell::error_sentence(extract_error_display(text.error())));
  const json::Value answer = std::move(*text);
  co_return shell::Answer::json(answer);
}

}  // namespace tessary::masking
