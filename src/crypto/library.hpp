#pragma once

namespace tessary::crypto {

// Sets up the crypto library's process-wide state before the threads that use it start, so
// that what it keeps per thread is released when each of those threads ends, even when that is
// during the process's exit.
void crypto_library_init();

}  // namespace tessary::crypto
