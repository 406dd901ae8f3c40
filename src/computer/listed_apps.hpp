#pragma once

#include <cstdint>
#include <optional>

#include "base/json/value.hpp"
#include "computer/identity.hpp"

namespace tessary::computer {

// The "apps" array of the helper's "list-apps" data; none when the data is not an object that
// holds an array by that name.
const json::Value* listed_apps(const json::Value& data);

// The "pid" of an object in a helper answer (an app of "list-apps", a window of "list-windows"):
// a non-negative integer; none for a missing member, a negative number, a fraction or any other
// value, and for an element that is no object. Which ids can name a process is the identity
// reader's rule, not this one's.
std::optional<std::uint64_t> json_pid(const json::Value& object);

// The identity of the process `pid` names; none where `reader` cannot name one (it names none
// outside 1..4294967295).
std::optional<AppIdentity> pid_identity(const AppIdentityReader& reader, std::uint64_t pid);

}  // namespace tessary::computer
