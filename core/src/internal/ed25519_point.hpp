// Strict decoding of Ed25519 public keys that arrive in records.
//
// A key is accepted when its 32 bytes are an RFC 8032 point encoding with
// y < p = 2^255 - 19 (the sign bit aside), the point lies on the curve, and
// the point does not have small order (8P is not the neutral element). A
// point with a torsion component but large order is accepted: strict
// verification works under it, and nothing here asks for the prime-order
// subgroup.
#pragma once

#include <cstdint>
#include <span>

namespace quenzel_core::internal {

[[nodiscard]] bool strict_ed25519_public_key(std::span<const std::uint8_t, 32> key) noexcept;

}  // namespace quenzel_core::internal
