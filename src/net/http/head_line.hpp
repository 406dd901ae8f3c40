#pragma once

#include <string_view>
#include <vector>

#include "net/http/header.hpp"

namespace tessary::net::http {

// What one line of a response head was.
enum class HeadLine {
  kEnd,     // the empty line that ends a head
  kStatus,  // a status line: the headers read so far were another head's
  kField,   // a header field, a fold of the last one, or a line without a colon (ignored)
};

// Reads one line of a response head, its line end (any CR and LF at its end) included, into
// `headers`: "Name: value" adds the value without white space around it; a line that starts
// with white space (obsolete folding) continues the last value after one space; a status line
// clears what was read.
HeadLine head_line_read(std::string_view line, std::vector<Header>& headers);

}  // namespace tessary::net::http
