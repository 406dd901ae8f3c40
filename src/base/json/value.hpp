#pragma once

#include <nlohmann/json.hpp>

namespace tessary::json {

// The program's JSON value: objects keep each key once, in ascending byte order of the keys (a
// key repeated in the input keeps its last value); numbers stay unsigned 64-bit, negative signed
// 64-bit or double, never mixed.
//
// Numbers read from text: a whole number without fraction or exponent is unsigned when it is
// non-negative and fits 64 bits, signed when it is negative and fits 64 bits, and a double
// otherwise (18446744073709551616 is the double 1.8446744073709552e19). "-0" is the double -0.0
// (written back as -0.0); "0" is the unsigned 0.
//
// Never use the library's own parse() or dump(): the reader and writers of this folder are the
// only way in and out (their number format and checks are the program's).
using Value = nlohmann::json;

}  // namespace tessary::json
