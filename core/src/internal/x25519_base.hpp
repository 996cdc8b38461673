// X25519 public keys from the fixed base, by way of the Edwards curve.
//
// X25519(k, 9) is the Montgomery u-coordinate of [k]B, where B is the
// Ed25519 base point (the birational map below sends B to u = 9). A
// fixed-base multiplication on the Edwards curve uses precomputed multiples
// of B and costs about 0.4 of the Montgomery ladder, which has to treat 9
// like any other point; the map adds one field inversion. The
// multiplication is libsodium's; the map from its compressed output to u is
// the field arithmetic of field25519.hpp.
//
// Both steps are free of secret-dependent branches and memory indices.
#pragma once

#include <cstdint>
#include <span>

#include "quenzel_core/bytes.hpp"

namespace quenzel_core::internal::x25519_base {

/// decodeScalar25519 of RFC 7748, in place: clears bits 0, 1, 2 and 255,
/// sets bit 254.
void clamp(std::span<std::uint8_t, 32> k) noexcept;

/// The Montgomery u = (1 + y) / (1 - y) mod p, canonically encoded, of the
/// compressed Edwards point `ed` (y little-endian in bits 0..254; bit 255,
/// the sign of x, plays no part). y = 1, the identity, has no u; it gives 0
/// (the inverse of 0 is taken as 0), and no caller passes it.
void montgomery_u(std::span<std::uint8_t, 32> u, std::span<const std::uint8_t, 32> ed) noexcept;

/// X25519(secret, 9): the X25519 public key of `secret`. Throws `Fault`
/// only if libsodium reports a failure that a clamped scalar cannot cause.
[[nodiscard]] ByteArray<32> public_key(std::span<const std::uint8_t, 32> secret);

}  // namespace quenzel_core::internal::x25519_base
