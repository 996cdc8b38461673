// The AVX2 twins of the narrow ML-KEM routines (see dispatch.hpp). Each has
// the same contract as the portable routine of the same name and gives the
// same canonical coefficients, hence the same bytes. Defined only in builds
// for x86-64 (QUENZEL_MLKEM_AVX2); call them only when vector_path() holds.
#pragma once

#include <cstdint>
#include <span>

#include "internal/keccak_x4.hpp"
#include "internal/mlkem/poly.hpp"
#include "internal/mlkem/sampling.hpp"

namespace quenzel_core::internal::mlkem::avx2 {

NttElement ntt(const RingElement& f) noexcept;
RingElement ntt_inverse(const NttElement& f_hat) noexcept;
NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept;

template <unsigned D>
void compress_encode(const RingElement& f, std::span<std::uint8_t, 32 * D> out) noexcept;
template <unsigned D>
RingElement decode_decompress(std::span<const std::uint8_t, 32 * D> b) noexcept;
void byte_encode12(const NttElement& f, std::span<std::uint8_t, poly_bytes> out) noexcept;
NttElement byte_decode12(std::span<const std::uint8_t, poly_bytes> b) noexcept;

void sample_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat) noexcept;
void sample_noise(std::span<const std::uint8_t, 32> s, std::uint8_t first_b, std::span<RingElement> out) noexcept;
void sample_matrix_and_noise(std::span<const std::uint8_t, 32> rho, NttMatrix& a_hat, std::span<const std::uint8_t, 32> sigma,
                             std::span<RingElement> noise) noexcept;
void sample_matrix_and_digest(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat,
                              const Digest32& digest) noexcept;

/// Rows row_begin .. row_end - 1 of A-hat (not transposed) and noise[i] =
/// SamplePolyCBD_2(PRF_2(sigma, i)) on lanes first_lane .. 3 of `lanes`;
/// the lanes below are stepped along (a partial message there advances).
void sample_rows_and_noise(keccak::LanesX4& lanes, std::size_t first_lane, std::span<const std::uint8_t, 32> rho,
                           std::size_t row_begin, std::size_t row_end, NttMatrix& a_hat, std::span<const std::uint8_t> sigma,
                           std::span<RingElement> noise) noexcept;

void kpke_keygen_and_hash(std::span<const std::uint8_t, 32> d, std::span<std::uint8_t, ek_pke_bytes> ek_pke,
                          std::span<std::uint8_t, dk_pke_bytes> dk_pke, std::span<std::uint8_t, 32> h) noexcept;

}  // namespace quenzel_core::internal::mlkem::avx2
