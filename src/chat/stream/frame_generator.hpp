#pragma once

// Random frames, values and gateway envelopes for the tests of this folder.

#include <cstdint>
#include <random>
#include <string>

#include "base/json/value.hpp"
#include "chat/stream/chat_frame.hpp"

namespace tessary::chat::testgen {

using Rng = std::mt19937_64;

// Short texts mixing ASCII, quotes, backslashes, control bytes, DEL and multi-byte UTF-8.
std::string random_text(Rng& rng);

// Any JSON value up to `depth` levels of nesting; numbers as the reader would hold them.
json::Value random_value(Rng& rng, int depth);

// A frame of a random kind with random fields. `readable` limits it to frames the readers can
// produce (finite ratios, optional JSON values never null); otherwise ratios may be NaN or
// infinite.
ChatFrame random_frame(Rng& rng, bool readable);
ChatFrame random_frame_of(Rng& rng, FrameKind kind, bool readable);

// The data of one gateway event: mostly well-formed envelopes of every gateway kind with
// payloads that exercise escapes, non-ASCII text, nested values, repeated keys, numbers at the
// u64/i64/f64 edges, aliases, nulls and wrong types; sometimes broken or odd JSON.
std::string random_envelope(Rng& rng);

// The data of one token event, mostly in the plain form that has a route of its own: the
// envelope's, the data's and the payload's members in any order or in the service's (kind, data,
// payload and text first), scalar strangers among them,
// white space, escapes and non-ASCII text; now and then with one member that keeps the event off
// that route (a repeated or escaped key, a steering member, a nested value, another kind).
std::string random_token_envelope(Rng& rng);

// Deep equality that tells 3 from 3.0 and 0.0 from -0.0 (json::Value's == does not).
bool same_value(const json::Value& a, const json::Value& b);
bool same_frame(const ChatFrame& a, const ChatFrame& b);

}  // namespace tessary::chat::testgen
