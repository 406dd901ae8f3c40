#pragma once

#include <string_view>

// The fixed labels of the machine-bound storage key's derivation (HKDF-SHA256 salt and info).
// Never change them: every sealed state file already on disk was sealed under a key made with
// these exact bytes, and other labels make all of those files unopenable.
namespace tessary::config {

// Never change: the derivation's salt, 36 ASCII bytes.
inline constexpr std::string_view kStorageKeySalt = "tessary-desktop/sealed-state/salt/v1";
// Never change: the derivation's info, 30 ASCII bytes.
inline constexpr std::string_view kStorageKeyInfo = "tessary-desktop/storage-key/v1";

static_assert(kStorageKeySalt.size() == 36);
static_assert(kStorageKeyInfo.size() == 30);

}  // namespace tessary::config
