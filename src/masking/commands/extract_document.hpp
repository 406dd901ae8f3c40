#pragma once

#include <boost/asio/awaitable.hpp>

#include "masking/commands/extract_child.hpp"
#include "shell/command_result.hpp"
#include "shell/payload.hpp"

namespace tessary::masking {

// The raw body (bytes, or JSON base64 or byte array) is the document; answers its text as a
// JSON string, or a sentence: the body decoder's error as displayed, or an extraction error.
// (No default for `options`: GCC 12 mishandles brace-initialised temporaries in a co_await
// expression.)
boost::asio::awaitable<shell::Outcome> extract_document(shell::Payload body,
                                                        ExtractChildOptions options);

}  // namespace tessary::masking
