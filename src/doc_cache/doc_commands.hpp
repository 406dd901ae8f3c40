#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "doc_cache/doc_cache.hpp"
#include "doc_cache/doc_ref.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/dialogs.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"

namespace tessary::doc_cache {

// Opens a service document: reuses the healthy record of its path (when the size hint fits) or
// fetches its first mebibyte into a new cache file. Answers {docId, size, complete}; progress
// goes to `on_progress`, and the rest of the document arrives in the background when `fill`.
boost::asio::awaitable<shell::Outcome> doc_open(DocRef doc_ref,
                                                std::optional<std::uint64_t> size_hint,
                                                std::optional<bool> fill,
                                                shell::Channel on_progress,
                                                std::shared_ptr<gateway::GatewayState> gateway,
                                                std::shared_ptr<DocCache> cache, shell::App app);

// The bytes [begin, end) of an open document as a raw answer, once every chunk covering them is
// on disk; missing chunks are asked for first.
boost::asio::awaitable<shell::Outcome> doc_read_range(std::string doc_id, std::uint64_t begin,
                                                      std::uint64_t end,
                                                      std::shared_ptr<DocCache> cache);

// Asks for a target file in the save dialog (proposing the sanitized `filename`), waits until the
// document is complete (starting its background fill when nothing fills it; 90 s without any
// change is a stall) and copies its bytes there. True when written, false when the dialog was
// dismissed. The document is held while this runs.
boost::asio::awaitable<shell::Outcome> doc_save_as(std::string doc_id, std::string filename,
                                                   std::shared_ptr<DocCache> cache,
                                                   std::shared_ptr<platform::Dialogs> dialogs);

// Gives one hold back; a record that left the cache is closed (its file gone) before the answer.
boost::asio::awaitable<shell::Outcome> doc_close(std::string doc_id,
                                                 std::shared_ptr<DocCache> cache);

// Closes every record whatever its holds, raises the generation and removes the open-in copies
// of cached documents.
boost::asio::awaitable<shell::Outcome> doc_cache_wipe(std::shared_ptr<DocCache> cache,
                                                      shell::App app);

}  // namespace tessary::doc_cache
