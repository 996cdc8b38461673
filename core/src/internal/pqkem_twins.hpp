// Deterministic twins of pqkem::generate and pqkem::encapsulate, for tests
// and benchmarks: the same operations with the caller's randomness.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "quenzel_core/pqkem.hpp"

namespace quenzel_core::pqkem::internal {

/// `generate` with d and z given (ML-KEM.KeyGen_internal(d, z)).
[[nodiscard]] std::pair<DecapsulationKey, EncapsulationKey> generate_from(std::span<const std::uint8_t, 32> d,
                                                                          std::span<const std::uint8_t, 32> z) noexcept;

/// `encapsulate` with m given (ML-KEM.Encaps_internal(ek, m)).
[[nodiscard]] std::pair<Ciphertext, SharedSecret> encapsulate_with(const EncapsulationKey& ek,
                                                                   std::span<const std::uint8_t, 32> m) noexcept;

}  // namespace quenzel_core::pqkem::internal
