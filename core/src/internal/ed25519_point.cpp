#include "internal/ed25519_point.hpp"

#include <sodium.h>

#include <array>

namespace quenzel_core::internal {

namespace {

// y (the encoding without its sign bit, little-endian) >= p = 2^255 - 19.
bool y_unreduced(std::span<const std::uint8_t, 32> k) noexcept {
    if ((k[31] & 0x7f) != 0x7f) return false;
    for (std::size_t i = 1; i < 31; ++i)
        if (k[i] != 0xff) return false;
    return k[0] >= 0xed;
}

}  // namespace

bool strict_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept {
    if (y_unreduced(key)) return false;
    // Doubling decodes its operand and refuses anything that is not a curve
    // point; three doublings give 8P.
    std::array<std::uint8_t, 32> p{};
    if (crypto_core_ed25519_add(p.data(), key.data(), key.data()) != 0) return false;
    for (int i = 0; i < 2; ++i)
        if (crypto_core_ed25519_add(p.data(), p.data(), p.data()) != 0) return false;
    std::array<std::uint8_t, 32> neutral{};
    neutral[0] = 0x01;
    return p != neutral;
}

}  // namespace quenzel_core::internal
