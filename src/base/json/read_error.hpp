#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessary::json {

// A position in a text: lines from 1; the column counts bytes of the line before the position.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Why a text does not read as the expected JSON. `message` is the bare text ("missing field
// `name`"); readers of a text give a position, readers of a parsed Value do not.
struct ReadError {
  std::string message;
  std::optional<Position> position;

  // `message`, followed by " at line {line} column {column}" when there is a position.
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace tessary::json
