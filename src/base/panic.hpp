#pragma once

#include <string_view>

namespace tessary {

// Called once with the message of the first panic, before the process ends. Crash reporting
// installs one to record the panic.
using PanicHook = void (*)(std::string_view message);
void set_panic_hook(PanicHook hook);

// Ends the whole process at once: runs the hook (not again for a panic inside the hook), writes
// "panic: {message}" on standard error and aborts. Nothing unwinds and nothing catches it.
[[noreturn]] void panic(std::string_view message);

}  // namespace tessary
