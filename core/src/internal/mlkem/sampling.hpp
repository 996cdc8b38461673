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

/// sample_matrix(rho, false, a_hat) and sample_noise(sigma, 0, noise) in
/// one call (K-PKE.KeyGen, Algorithm 13, draws both from G's output), so
/// the vector path can share its four Keccak lanes between them.
void sample_matrix_and_noise(std::span<const std::uint8_t, 32> rho, NttMatrix& a_hat, std::span<const std::uint8_t, 32> sigma,
                             std::span<RingElement> noise) noexcept;

/// A 32-byte digest of part0 || part1 at rate 136: H = SHA3-256 (domain
/// keccak::sha3_domain) or J = SHAKE-256 to 32 bytes (keccak::shake_domain).
struct Digest32 {
    std::uint8_t domain;
    std::span<const std::uint8_t> part0;
    std::span<const std::uint8_t> part1;
    std::span<std::uint8_t, 32> out;
};

/// sample_matrix(rho, transposed, a_hat) and the digest in one call: H(ek)
/// in encapsulation and J(z || c) in decapsulation need no result of the
/// matrix, so the vector path runs them in a spare Keccak lane beside it.
void sample_matrix_and_digest(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat,
                              const Digest32& digest) noexcept;

}  // namespace quenzel_core::internal::mlkem
