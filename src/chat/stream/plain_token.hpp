#pragma once

#include <string>
#include <string_view>

namespace tessary::chat::detail {

// Reads the trimmed data of a plain token event in one pass: an envelope of kind "token" whose
// payload is an object holding "text", where every other member of the envelope, of its "data"
// and of the payload is a scalar the token frame ignores. The text, unescaped, goes to `text`.
//
// False, with `text` unspecified, for anything else: another kind, a key or a kind written with
// an escape, a key met twice, a member that is an array or an object, a payload member that the
// frame reads or that steers the reader ("gatewayKind", "_gateway_kind", "requestId"), a text
// with a "\u" escape of a surrogate, or text that does not read. Those events take the reader's
// general routes, which give the same frame for every event this accepts.
bool plain_token_read(std::string_view trimmed, std::string& text);

}  // namespace tessary::chat::detail
