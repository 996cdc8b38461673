// Polynomials of R_q = Z_q[X]/(X^256 + 1) and of its NTT image T_q, and the
// operations between them (FIPS 203, sections 4.3 and 4.3.1).
//
// Invariant of both types: every coefficient is canonical, in [0, q). Every
// function here takes and returns canonical values (internal bounds are
// lazier and documented where they occur) and is branch-free.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <span>

#include "internal/mlkem/params.hpp"

namespace quenzel_core::internal::mlkem {

/// f in R_q, coefficient i of X^i at c[i].
struct RingElement {
    std::array<std::int16_t, n> c{};
};

/// f-hat in T_q: 128 degree-one residues, (c[2i], c[2i+1]) modulo X^2 - gamma_i.
struct NttElement {
    std::array<std::int16_t, n> c{};
};

using RingVector = std::array<RingElement, k>;
using NttVector = std::array<NttElement, k>;
/// A-hat, row-major: matrix[i][j].
using NttMatrix = std::array<NttVector, k>;

/// Debug check of the canonical invariant.
inline void assert_canonical([[maybe_unused]] std::span<const std::int16_t, n> c) noexcept {
#ifndef NDEBUG
    for (auto x : c) assert(x >= 0 && x < q);
#endif
}

/// Algorithm 9, NTT.
[[nodiscard]] NttElement ntt(const RingElement& f) noexcept;

/// Algorithm 10, NTT^-1.
[[nodiscard]] RingElement ntt_inverse(const NttElement& f_hat) noexcept;

/// Sum over j of MultiplyNTTs(a[j], b[j]) (Algorithms 11 and 12), with the
/// sum taken before the single final reduction.
[[nodiscard]] NttElement multiply_ntts_sum(std::span<const NttElement, k> a, std::span<const NttElement, k> b) noexcept;

/// Coefficient-wise sums and differences mod q.
[[nodiscard]] RingElement add(const RingElement& a, const RingElement& b) noexcept;
[[nodiscard]] RingElement sub(const RingElement& a, const RingElement& b) noexcept;
[[nodiscard]] NttElement add(const NttElement& a, const NttElement& b) noexcept;

}  // namespace quenzel_core::internal::mlkem
