// Sampling (FIPS 203, section 4.2.2): SampleNTT and SamplePolyCBD_eta with
// eta = 2, and the PRF and XOF they are fed from.
#pragma once

#include <cstdint>
#include <span>

#include "internal/mlkem/poly.hpp"

namespace quenzel_core::internal::mlkem {

/// Algorithm 7, SampleNTT(rho || j || i), XOF = SHAKE-128. Rejection
/// sampling: it branches on the XOF output, which depends only on the public
/// seed rho. Squeezes as many 168-byte blocks as it needs.
[[nodiscard]] NttElement sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) noexcept;

/// A-hat with A-hat[i][j] = SampleNTT(rho || j || i) (Algorithm 13, lines
/// 3-7), or its transpose when `transposed` (entry [i][j] =
/// SampleNTT(rho || i || j), as K-PKE.Encrypt uses it).
void sample_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat) noexcept;

/// Algorithm 8, SamplePolyCBD_2 on 128 bytes. Branch-free; canonical output.
[[nodiscard]] RingElement sample_poly_cbd2(std::span<const std::uint8_t, 128> b) noexcept;

/// SamplePolyCBD_2(PRF_2(s, b)), PRF_2(s, b) = SHAKE-256(s || b) to 128 bytes.
[[nodiscard]] RingElement sample_cbd_from_prf(std::span<const std::uint8_t, 32> s, std::uint8_t b) noexcept;

/// out[i] = SamplePolyCBD_2(PRF_2(s, first_b + i)) for every i: the noise
/// vectors of K-PKE drawn in one call, so the vector path can run four PRFs
/// at once.
void sample_noise(std::span<const std::uint8_t, 32> s, std::uint8_t first_b, std::span<RingElement> out) noexcept;

}  // namespace quenzel_core::internal::mlkem
