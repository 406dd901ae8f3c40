#pragma once

#include <atomic>

namespace tessary {

// Whether the front end last set the user-interface locale "tr"; false (English) until it sets
// one. One cell for the whole process: only the locale command stores into it, texts shown
// outside the page (the Esc-to-stop notice) load from it.
std::atomic<bool>& ui_locale_is_turkish();

}  // namespace tessary
