#pragma once

#include "base/json/value.hpp"

namespace tessary::json {

// Overwrites with zeros the whole buffer (capacity included) of every string inside the value,
// through arrays and object member values; object keys are left as they are. The strings are
// left empty.
void json_value_wipe(Value& value);

}  // namespace tessary::json
