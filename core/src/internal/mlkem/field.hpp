// Arithmetic in Z_q, q = 3329, on signed 16-bit representatives.
//
// "Canonical" means in [0, q). Montgomery arithmetic uses R = 2^16:
// montgomery_reduce(a) = a * R^-1 mod q (not canonical, |result| < q).
// Every function is branch-free; corrections use sign masks.
#pragma once

#include <cstdint>

#include "internal/mlkem/params.hpp"

namespace quenzel_core::internal::mlkem {

/// q^-1 mod 2^16, as a signed 16-bit value.
inline constexpr std::int16_t q_inv = -3327;
static_assert(static_cast<std::uint16_t>(static_cast<std::uint16_t>(q) * static_cast<std::uint16_t>(q_inv)) == 1);

/// x mod q for any x (computed at compile time), canonical.
constexpr std::int16_t mod_q(std::int64_t x) {
    const std::int64_t r = x % q;
    return static_cast<std::int16_t>(r < 0 ? r + q : r);
}

/// Canonical x to the centred Montgomery form x * R mod q in (-q/2, q/2].
constexpr std::int16_t to_mont_centred(std::int64_t x) {
    const std::int16_t r = mod_q(x * 65536);
    return static_cast<std::int16_t>(r > q / 2 ? r - q : r);
}

/// Adds q when x < 0 (x in [-q, q) gives [0, q)).
[[nodiscard]] constexpr std::int16_t add_q_if_negative(std::int16_t x) noexcept {
    return static_cast<std::int16_t>(x + ((x >> 15) & q));
}

/// Subtracts q when x >= q (x in [0, 2q) gives [0, q)).
[[nodiscard]] constexpr std::int16_t sub_q_if_at_least_q(std::int16_t x) noexcept {
    return add_q_if_negative(static_cast<std::int16_t>(x - q));
}

/// Montgomery reduction: for |a| < q * 2^15 returns r with r = a * 2^-16
/// (mod q) and |r| < q.
[[nodiscard]] constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
    // t = a * q^-1 mod 2^16 (signed), so a - t*q is divisible by 2^16.
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * q_inv);
    return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * q) >> 16);
}

/// a * b * 2^-16 mod q; |a * b| < q * 2^15 required, |result| < q. Same value as
/// montgomery_reduce(a * b), written with 16-bit low and high products so
/// that loops over it vectorise: the low 16 bits of a*b and t*q agree, so
/// (a*b - t*q) / 2^16 is the difference of their high halves.
[[nodiscard]] constexpr std::int16_t mont_mul(std::int16_t a, std::int16_t b) noexcept {
    const std::int32_t ab = static_cast<std::int32_t>(a) * b;
    const auto lo = static_cast<std::int16_t>(ab);
    const auto hi = static_cast<std::int16_t>(ab >> 16);
    const auto t = static_cast<std::int16_t>(lo * q_inv);
    return static_cast<std::int16_t>(hi - static_cast<std::int16_t>((static_cast<std::int32_t>(t) * q) >> 16));
}

/// Barrett reduction of any int16 to canonical form.
[[nodiscard]] constexpr std::int16_t reduce16(std::int16_t a) noexcept {
    // v = round(2^26 / q); t = round(a * v / 2^26) = round(a / q), so
    // a - t*q lies in [-(q-1)/2, (q-1)/2]. t is computed as
    // ((a*v >> 16) + 2^9) >> 10, which equals (a*v + 2^25) >> 26 and uses a
    // 16-bit high product (vectorises).
    constexpr std::int16_t v = ((1 << 26) + q / 2) / q;
    const auto hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * v) >> 16);
    const auto t = static_cast<std::int16_t>((hi + (1 << 9)) >> 10);
    return add_q_if_negative(static_cast<std::int16_t>(a - t * q));
}

}  // namespace quenzel_core::internal::mlkem
