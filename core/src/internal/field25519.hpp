// Arithmetic modulo p = 2^255 - 19, for the Edwards-to-Montgomery map of
// X25519 key generation (x25519_base.hpp).
//
// An element is five unsigned 64-bit limbs in radix 2^51:
//
//     value = v[0] + v[1]·2^51 + v[2]·2^102 + v[3]·2^153 + v[4]·2^204
//
// Invariant of every `Fe` these functions return ("loosely reduced"): each
// limb is below 2^52. The value is only congruent to the element mod p; it
// becomes the canonical residue in [0, p) in `to_bytes`.
//
// Every operation is straight-line code over all limbs: no branch and no
// memory index depends on a value, so secrets may pass through all of it.
#pragma once

#include <cstdint>
#include <span>

namespace quenzel_core::internal::field25519 {

struct Fe {
    std::uint64_t v[5];
};

/// The element 1.
[[nodiscard]] Fe one() noexcept;

/// The 255-bit little-endian integer in `b` (bit 255 ignored), reduced
/// loosely; non-canonical encodings (values p .. 2^255 - 1) are accepted.
[[nodiscard]] Fe from_bytes(std::span<const std::uint8_t, 32> b) noexcept;

/// The canonical 32-byte little-endian encoding of `a` (value in [0, p),
/// bit 255 clear).
void to_bytes(std::span<std::uint8_t, 32> out, const Fe& a) noexcept;

[[nodiscard]] Fe add(const Fe& a, const Fe& b) noexcept;
[[nodiscard]] Fe sub(const Fe& a, const Fe& b) noexcept;
[[nodiscard]] Fe mul(const Fe& a, const Fe& b) noexcept;
[[nodiscard]] Fe square(const Fe& a) noexcept;

/// a^(p-2): the inverse of a for a != 0, and 0 for a == 0 (Fermat).
[[nodiscard]] Fe invert(const Fe& a) noexcept;

}  // namespace quenzel_core::internal::field25519
