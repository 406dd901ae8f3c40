#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"

namespace tessary::chat {

// The envelope's "data" object. Views into the event's text.
struct EnvelopeData {
  // The exact text of the "payload" member's value (checked, not parsed); none when absent or
  // null.
  std::optional<std::string_view> payload;
  friend bool operator==(const EnvelopeData&, const EnvelopeData&) = default;
};

// An event's data as the gateway sends it: {"kind": ..., "data": {"payload": ...}}. Views into
// the event's text, valid as long as that text.
struct Envelope {
  std::optional<std::string_view> kind;
  EnvelopeData data;  // no payload when "data" is absent or null
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads a trimmed event data text that starts with "{". Strings are borrowed: a "kind" written
// with an escape is refused ("invalid type: string {quoted}, expected a borrowed string"), as is
// a duplicate key or trailing text; every message ends with its position.
std::expected<Envelope, json::ReadError> envelope_read(std::string_view text);

// Reads the value of the envelope's "data" member at the reader: null, or an object whose keys
// are borrowed strings.
std::expected<EnvelopeData, json::ReadError> envelope_data_read(json::Reader& reader);

namespace detail {

// Lets the envelope's reader read the payload's value for its own use in the same pass, in
// place of only checking it.
class PayloadReader {
 public:
  // `reader` is a copy standing at the payload's value (not null); `kind` is the envelope's
  // "kind" read so far. Returns whether it consumed exactly that value, well-formed; the
  // envelope's reader then goes on from there, else it checks the value itself.
  virtual bool read(json::Reader& reader, std::optional<std::string_view> kind) = 0;

 protected:
  ~PayloadReader() = default;
};

// envelope_read() handing the payload to `payload_reader`; the result is the same.
std::expected<Envelope, json::ReadError> envelope_read(std::string_view text,
                                                       PayloadReader& payload_reader);

}  // namespace detail

}  // namespace tessary::chat
