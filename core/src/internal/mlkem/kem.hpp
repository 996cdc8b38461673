// ML-KEM-768 (FIPS 203, section 6): the deterministic internal algorithms.
//
// These are also the deterministic twins of the public `pqkem` operations:
// tests and benchmarks call them with fixed d, z and m.
//
// dk (2400 bytes) = dk_PKE (1152) || ek (1184) || H(ek) (32) || z (32)
//
// No input checks are run (neither the modulus check on ek nor the hash
// check on dk); every input of the right size gives a result.
#pragma once

#include <cstdint>
#include <span>

#include "internal/mlkem/params.hpp"

namespace quenzel_core::internal::mlkem {

/// Algorithm 16, ML-KEM.KeyGen_internal(d, z).
void keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                     std::span<std::uint8_t, ek_bytes> ek, std::span<std::uint8_t, dk_bytes> dk) noexcept;

/// Algorithm 17, ML-KEM.Encaps_internal(ek, m) -> (K, c).
void encaps_internal(std::span<const std::uint8_t, ek_bytes> ek, std::span<const std::uint8_t, 32> m,
                     std::span<std::uint8_t, shared_secret_bytes> shared_key, std::span<std::uint8_t, ct_bytes> c) noexcept;

/// Algorithm 18, ML-KEM.Decaps_internal(dk, c) -> K, with implicit
/// rejection: when re-encryption does not reproduce c, K = J(z || c). The
/// comparison and the choice are constant time.
void decaps_internal(std::span<const std::uint8_t, dk_bytes> dk, std::span<const std::uint8_t, ct_bytes> c,
                     std::span<std::uint8_t, shared_secret_bytes> shared_key) noexcept;

}  // namespace quenzel_core::internal::mlkem
