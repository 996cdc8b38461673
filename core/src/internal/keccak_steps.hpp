// The step-mapping constants of Keccak-f[1600] (iota, rho, pi), derived at
// compile time from their definitions; shared by the one-way and the
// four-way permutation.
#pragma once

#include <array>
#include <cstdint>

namespace quenzel_core::internal::keccak {

/// rc(t): the output bit of the degree-8 LFSR with feedback taps 0, 4, 5, 6.
inline constexpr bool rc_bit(unsigned t) {
    if (t % 255 == 0) return true;
    unsigned r = 0x01;  // R = 10000000, R[0] in bit 0
    for (unsigned i = 1; i <= t % 255; ++i) {
        r <<= 1;  // R = 0 || R; the old R[7] is now R[8] (bit 8)
        const unsigned r8 = (r >> 8) & 1;
        r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
        r &= 0xFF;  // Trunc8
    }
    return (r & 1) != 0;
}

struct StepConstants {
    std::array<std::uint64_t, 24> round_constant{};  // iota
    std::array<unsigned, 25> rho_offset{};           // rho, by lane index x + 5y
    std::array<unsigned, 25> pi_source{};            // pi: lane (x, y) comes from ((x + 3y) mod 5, x)
};

inline constexpr StepConstants make_step_constants() {
    StepConstants k;
    for (unsigned ir = 0; ir < 24; ++ir) {
        std::uint64_t rc = 0;
        for (unsigned j = 0; j <= 6; ++j)
            if (rc_bit(j + 7 * ir)) rc |= std::uint64_t{1} << ((1u << j) - 1);
        k.round_constant[ir] = rc;
    }
    unsigned x = 1, y = 0;
    for (unsigned t = 0; t < 24; ++t) {
        k.rho_offset[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    for (unsigned yy = 0; yy < 5; ++yy)
        for (unsigned xx = 0; xx < 5; ++xx) k.pi_source[xx + 5 * yy] = (xx + 3 * yy) % 5 + 5 * xx;
    return k;
}

inline constexpr StepConstants step_constants = make_step_constants();
static_assert(step_constants.round_constant[0] == 1 && step_constants.round_constant[23] == 0x8000000080008008ull);

}  // namespace quenzel_core::internal::keccak
