#include "base/json/value_wipe.hpp"

#include <vector>

#include "base/zeroize.hpp"

namespace tessary::json {

void json_value_wipe(Value& value) {
  // An explicit stack: values from the page may nest deeply.
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* next = pending.back();
    pending.pop_back();
    if (next->is_string()) {
      wipe(next->get_ref<std::string&>());
    } else if (next->is_array() || next->is_object()) {
      // Iterating an object visits its member values only.
      for (auto& element : *next) pending.push_back(&element);
    }
  }
}

}  // namespace tessary::json
