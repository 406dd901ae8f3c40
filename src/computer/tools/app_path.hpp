#pragma once

#include <string_view>

namespace tessary::computer {

// Whether `text` is an executable path that may be handed to the helper or started. Windows: a
// drive letter, ":\", then non-empty '\'-separated parts of Unicode letters and digits, space,
// '.', '-', '_', '(', ')' and '+', none beginning or ending with a space or '.', ending in
// ".exe" (any case) and never holding " -". Otherwise: a dotted identifier of ASCII letters,
// digits, '.' and '-' that holds a '.'.
bool app_exe_path_valid(bool windows, std::string_view text);

}  // namespace tessary::computer
