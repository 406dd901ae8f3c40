#pragma once

// Test-only. Include in exactly one file of a test program whose death tests fork while other
// threads run (a fake service's) and whose children start threads of their own (a crash
// report's upload). ThreadSanitizer ends such a child at its first new thread unless told that
// it may go on; the other sanitizers and plain builds need nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
