#pragma once

#include <source_location>
#include <string_view>

namespace tessary {

// Called once with the message and the place of the first panic, before the process ends. Crash
// reporting installs one to record the panic.
using PanicHook = void (*)(std::string_view message, const std::source_location& where);
void set_panic_hook(PanicHook hook);

// Ends the whole process at once: runs the hook (not again for a panic inside the hook), writes
// "panic: {message}" on standard error and aborts. Nothing unwinds and nothing catches it.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Makes std::terminate (an escaped exception, a noexcept violation) end the process through
// panic(), with the exception's text in the message.
void panic_on_terminate();

}  // namespace tessary
