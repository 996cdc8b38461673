#include "internal/mlkem/sampling.hpp"

#include <algorithm>
#include <array>

#include "internal/ct.hpp"
#include "internal/keccak.hpp"
#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/field.hpp"

namespace quenzel_core::internal::mlkem {

NttElement sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) noexcept {
    // rho is public (it is part of the encapsulation key).
    ct::declassify(rho);
    keccak::Shake128 xof;
    xof.absorb(rho);
    const std::array<std::uint8_t, 2> ji = {j, i};
    xof.absorb(ji);

    // Three blocks hold 336 candidates, each accepted with probability
    // q / 4096; at least 256 are accepted about 99% of the time, so further
    // blocks are rarely needed.
    constexpr std::size_t rate = keccak::shake128_rate;
    std::array<std::uint8_t, 3 * rate> buf;
    xof.squeeze_blocks(buf);
    std::size_t len = buf.size();

    // Candidates are written unconditionally and kept by advancing `count`,
    // which avoids a mispredicted branch per rejection; one slot of slack
    // takes a second candidate accepted after the 256th.
    std::array<std::int16_t, n + 1> coeffs;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        for (; pos + 3 <= len && count < n; pos += 3) {
            const auto d1 = static_cast<std::int16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
            const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
            coeffs[count] = d1;
            count += static_cast<std::size_t>(d1 < q);
            coeffs[count] = d2;
            count += static_cast<std::size_t>(d2 < q);
        }
        if (count >= n) break;
        // 168 is a multiple of 3, so the next block starts a fresh triple.
        xof.squeeze_blocks(std::span(buf).first<rate>());
        len = rate;
        pos = 0;
    }
    NttElement a;
    std::copy_n(coeffs.begin(), n, a.c.begin());
    return a;
}

// The matrix and the noise run their AVX2 twins when the vector path is
// chosen (dispatch.hpp); both give the same coefficients.
void sample_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::sample_matrix(rho, transposed, a_hat);
#endif
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const auto ii = static_cast<std::uint8_t>(i), jj = static_cast<std::uint8_t>(j);
            a_hat[i][j] = transposed ? sample_ntt(rho, ii, jj) : sample_ntt(rho, jj, ii);
        }
}

// Coefficient i is x - y with x = b_{4i} + b_{4i+1}, y = b_{4i+2} + b_{4i+3}
// (bits of the input, least significant first). Eight coefficients per
// 32-bit word: pairwise bit sums first, then nibble by nibble.
RingElement sample_poly_cbd2(std::span<const std::uint8_t, 128> b) noexcept {
    RingElement f;
    for (std::size_t w = 0; w < n / 8; ++w) {
        const std::uint32_t t = std::uint32_t{b[4 * w]} | (std::uint32_t{b[4 * w + 1]} << 8) |
                                (std::uint32_t{b[4 * w + 2]} << 16) | (std::uint32_t{b[4 * w + 3]} << 24);
        const std::uint32_t s = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto x = static_cast<std::int16_t>((s >> (4 * i)) & 3);
            const auto y = static_cast<std::int16_t>((s >> (4 * i + 2)) & 3);
            f.c[8 * w + i] = add_q_if_negative(static_cast<std::int16_t>(x - y));
        }
    }
    return f;
}

RingElement sample_cbd_from_prf(std::span<const std::uint8_t, 32> s, std::uint8_t b) noexcept {
    std::array<std::uint8_t, prf_bytes(2)> buf;
    const ct::WipeOnExit wipe_buf(buf);
    keccak::Shake256 prf;
    prf.absorb(s);
    prf.absorb(std::span<const std::uint8_t, 1>(&b, 1));
    prf.squeeze(buf);
    return sample_poly_cbd2(buf);
}

void sample_noise(std::span<const std::uint8_t, 32> s, std::uint8_t first_b, std::span<RingElement> out) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::sample_noise(s, first_b, out);
#endif
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sample_cbd_from_prf(s, static_cast<std::uint8_t>(first_b + i));
}

void sample_matrix_and_noise(std::span<const std::uint8_t, 32> rho, NttMatrix& a_hat, std::span<const std::uint8_t, 32> sigma,
                             std::span<RingElement> noise) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::sample_matrix_and_noise(rho, a_hat, sigma, noise);
#endif
    sample_matrix(rho, false, a_hat);
    sample_noise(sigma, 0, noise);
}

void sample_matrix_and_digest(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat,
                              const Digest32& digest) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::sample_matrix_and_digest(rho, transposed, a_hat, digest);
#endif
    sample_matrix(rho, transposed, a_hat);
    if (digest.domain == keccak::sha3_domain) keccak::sha3_256({digest.part0, digest.part1}, digest.out);
    else keccak::shake256({digest.part0, digest.part1}, digest.out);
}

}  // namespace quenzel_core::internal::mlkem
