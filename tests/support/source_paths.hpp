#pragma once

#include <string>

namespace tessary::test {

// The checkout's root folder, and the shared test vectors beside it. Only one object knows
// them, so that no other test object depends on where the checkout lies: a build of the same
// sources in another folder finds those in the compiler cache.
std::string source_dir();
std::string vectors_dir();

}  // namespace tessary::test
