#include "crypto/library.hpp"

#include <openssl/crypto.h>

namespace tessary::crypto {

// Without the library's own exit handler: run at exit, it would tear down its per-thread
// bookkeeping while threads of static lifetime that used it are still to be joined, and their
// state would be lost. The process's end releases the rest.
void crypto_library_init() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace tessary::crypto
