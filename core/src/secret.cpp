/*
 * Thin wrappers over libsodium's zeroing and constant-time comparison. Empty spans skip the call,
 * and ct_equal returns false on unequal lengths.
 */
#include "quenzel_core/secret.hpp"

#include <sodium.h>

namespace quenzel_core {

void wipe(std::span<std::uint8_t> b) noexcept {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quenzel_core
