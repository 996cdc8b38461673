#include "internal/field25519.hpp"

namespace quenzel_core::internal::field25519 {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

// Bounds below are for loosely reduced inputs (limbs < 2^52).

// Carries five wide column sums (each < 2^112) into a loosely reduced
// element. 2^255 = 19 mod p, so the carry out of the top limb comes back into
// limb 0 times 19; that sum (< 2^67) is carried once more into limb 1, which
// then stays below 2^51 + 2^16.
Fe carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) noexcept {
    r1 += r0 >> 51;
    r2 += r1 >> 51;
    r3 += r2 >> 51;
    r4 += r3 >> 51;
    const u128 t0 = (r0 & mask51) + (r4 >> 51) * 19;
    Fe h;
    h.v[0] = static_cast<std::uint64_t>(t0) & mask51;
    h.v[1] = (static_cast<std::uint64_t>(r1) & mask51) + static_cast<std::uint64_t>(t0 >> 51);
    h.v[2] = static_cast<std::uint64_t>(r2) & mask51;
    h.v[3] = static_cast<std::uint64_t>(r3) & mask51;
    h.v[4] = static_cast<std::uint64_t>(r4) & mask51;
    return h;
}

// Limbs below 2^55 to loosely reduced; the same chain in 64 bits.
Fe carry(std::uint64_t r0, std::uint64_t r1, std::uint64_t r2, std::uint64_t r3, std::uint64_t r4) noexcept {
    r1 += r0 >> 51;
    r2 += r1 >> 51;
    r3 += r2 >> 51;
    r4 += r3 >> 51;
    const std::uint64_t t0 = (r0 & mask51) + (r4 >> 51) * 19;
    return Fe{{t0 & mask51, (r1 & mask51) + (t0 >> 51), r2 & mask51, r3 & mask51, r4 & mask51}};
}

inline u128 m(std::uint64_t a, std::uint64_t b) noexcept { return static_cast<u128>(a) * b; }

// Schoolbook product: column k collects a_i·b_j with i + j = k, plus 19 times
// those with i + j = k + 5 (2^255 = 19 mod p). 19·b_j < 2^57, each product
// < 2^109, five of them < 2^112.
inline Fe mul_inline(const Fe& a, const Fe& b) noexcept {
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const std::uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
    const u128 r0 = m(a0, b0) + m(a1, b4_19) + m(a2, b3_19) + m(a3, b2_19) + m(a4, b1_19);
    const u128 r1 = m(a0, b1) + m(a1, b0) + m(a2, b4_19) + m(a3, b3_19) + m(a4, b2_19);
    const u128 r2 = m(a0, b2) + m(a1, b1) + m(a2, b0) + m(a3, b4_19) + m(a4, b3_19);
    const u128 r3 = m(a0, b3) + m(a1, b2) + m(a2, b1) + m(a3, b0) + m(a4, b4_19);
    const u128 r4 = m(a0, b4) + m(a1, b3) + m(a2, b2) + m(a3, b1) + m(a4, b0);
    return carry(r0, r1, r2, r3, r4);
}

// The same columns with each cross product a_i·a_j (i != j) taken once and
// doubled: 38 = 2·19 for the folded ones.
inline Fe square_inline(const Fe& a) noexcept {
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t a0_2 = a0 * 2, a1_2 = a1 * 2;
    const std::uint64_t a2_38 = a2 * 38, a3_19 = a3 * 19, a3_38 = a3 * 38, a4_19 = a4 * 19;
    const u128 r0 = m(a0, a0) + m(a1 * 38, a4) + m(a2_38, a3);
    const u128 r1 = m(a0_2, a1) + m(a2_38, a4) + m(a3_19, a3);
    const u128 r2 = m(a0_2, a2) + m(a1, a1) + m(a3_38, a4);
    const u128 r3 = m(a0_2, a3) + m(a1_2, a2) + m(a4_19, a4);
    const u128 r4 = m(a0_2, a4) + m(a1_2, a3) + m(a2, a2);
    return carry(r0, r1, r2, r3, r4);
}

// a^(2^n): n squarings.
inline Fe square_times(Fe a, int n) noexcept {
    for (int i = 0; i < n; ++i) a = square_inline(a);
    return a;
}

}  // namespace

Fe one() noexcept { return Fe{{1, 0, 0, 0, 0}}; }

Fe from_bytes(std::span<const std::uint8_t, 32> b) noexcept {
    std::uint64_t w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = 0;
        for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | b[static_cast<std::size_t>(8 * i + j)];
    }
    return Fe{{w[0] & mask51, ((w[0] >> 51) | (w[1] << 13)) & mask51, ((w[1] >> 38) | (w[2] << 26)) & mask51,
               ((w[2] >> 25) | (w[3] << 39)) & mask51, (w[3] >> 12) & mask51}};
}

// Canonical form in three steps, all without branches:
//  1. one carry pass: limbs 1..4 below 2^51, limb 0 below 2^51 + 2·19, so
//     the value h is below 2^255 + 38 < 2p;
//  2. q = floor((h + 19) / 2^255), by carrying 19 through the limbs; q is 1
//     exactly when h >= p (and 0 or 1 because h < 2p);
//  3. h - q·p = h + 19q - q·2^255: add 19q, carry, and drop bit 255.
void to_bytes(std::span<std::uint8_t, 32> out, const Fe& a) noexcept {
    std::uint64_t h[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= mask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= mask51;

    std::uint64_t q = (h[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;

    h[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= mask51;
    }
    h[4] &= mask51;

    const std::uint64_t w[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38), (h[2] >> 26) | (h[3] << 25),
                                (h[3] >> 39) | (h[4] << 12)};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) out[static_cast<std::size_t>(8 * i + j)] = static_cast<std::uint8_t>(w[i] >> (8 * j));
    }
}

Fe add(const Fe& a, const Fe& b) noexcept {
    return carry(a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]);
}

// a + 4p - b: 4p's limbs (2^53 - 76, then 2^53 - 4) exceed every limb of a
// loosely reduced b, so no limb goes negative.
Fe sub(const Fe& a, const Fe& b) noexcept {
    constexpr std::uint64_t p4_0 = (std::uint64_t{1} << 53) - 76, p4_i = (std::uint64_t{1} << 53) - 4;
    return carry(a.v[0] + p4_0 - b.v[0], a.v[1] + p4_i - b.v[1], a.v[2] + p4_i - b.v[2], a.v[3] + p4_i - b.v[3],
                 a.v[4] + p4_i - b.v[4]);
}

Fe mul(const Fe& a, const Fe& b) noexcept { return mul_inline(a, b); }
Fe square(const Fe& a) noexcept { return square_inline(a); }

// p - 2 = 2^255 - 21, reached by a fixed chain of 254 squarings and 11
// multiplications: z2, z9 and z11 hold a^2, a^9 and a^11, and z_2_k holds
// a^(2^k - 1).
Fe invert(const Fe& a) noexcept {
    const Fe z2 = square_inline(a);
    const Fe z9 = mul_inline(square_times(z2, 2), a);
    const Fe z11 = mul_inline(z9, z2);
    const Fe z_2_5 = mul_inline(square_inline(z11), z9);  // 2^5 - 1
    const Fe z_2_10 = mul_inline(square_times(z_2_5, 5), z_2_5);
    const Fe z_2_20 = mul_inline(square_times(z_2_10, 10), z_2_10);
    const Fe z_2_40 = mul_inline(square_times(z_2_20, 20), z_2_20);
    const Fe z_2_50 = mul_inline(square_times(z_2_40, 10), z_2_10);
    const Fe z_2_100 = mul_inline(square_times(z_2_50, 50), z_2_50);
    const Fe z_2_200 = mul_inline(square_times(z_2_100, 100), z_2_100);
    const Fe z_2_250 = mul_inline(square_times(z_2_200, 50), z_2_50);
    return mul_inline(square_times(z_2_250, 5), z11);  // 2^255 - 32 + 11
}

}  // namespace quenzel_core::internal::field25519
