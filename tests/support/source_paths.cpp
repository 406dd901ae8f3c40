/*
 * Hands out two folder paths fixed at compile time through macros.
 */
#include "support/source_paths.hpp"

namespace tessary::test {

std::string source_dir() { return TESSARY_SOURCE_DIR; }

std::string vectors_dir() { return TESSARY_VECTORS_DIR; }

}  // namespace tessary::test
