// AVX2 twins of the matrix expansion (SampleNTT, Algorithm 7, four entries
// at a time from a four-way SHAKE-128) and of the noise (SamplePolyCBD_2 of
// PRF_2, Algorithm 8, four polynomials at a time from a four-way SHAKE-256).
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include "internal/ct.hpp"
#include "internal/keccak.hpp"
#include "internal/keccak_x4.hpp"
#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/field_avx2.hpp"

namespace quenzel_core::internal::mlkem::avx2 {
namespace {

// ---- SampleNTT ---------------------------------------------------------------
//
// Every 3 bytes b0 b1 b2 of the XOF stream give the candidates
// d1 = b0 + 256 (b1 mod 16) and d2 = floor(b1 / 16) + 16 b2, kept when < q,
// in stream order, until 256 are kept. 24 bytes (16 candidates) per step.
// The stream depends only on rho, which is public: the loop bounds and the
// compaction table index below are public too.

/// For an 8-bit acceptance mask, the byte shuffle that moves the accepted
/// 16-bit candidates, in order, to the front of a 128-bit register.
struct CompactTable {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 256> idx{};
};

constexpr CompactTable make_compact_table() {
    CompactTable t;
    for (unsigned m = 0; m < 256; ++m) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i)
            if ((m >> i) & 1) {
                t.idx[m][2 * out] = static_cast<std::uint8_t>(2 * i);
                t.idx[m][2 * out + 1] = static_cast<std::uint8_t>(2 * i + 1);
                ++out;
            }
        for (unsigned j = 2 * out; j < 16; ++j) t.idx[m][j] = 0x80;  // zero
    }
    return t;
}

constexpr CompactTable compact_table = make_compact_table();

/// XOF bytes of one entry: 3 blocks, room for more blocks in the first one,
/// and 8 readable bytes past the end for the 32-byte loads.
constexpr std::size_t xof_first_blocks = 3;
using XofBuffer = std::array<std::uint8_t, xof_first_blocks * keccak::shake128_rate + 8>;
/// Kept candidates; a step may write up to 16 past the 256th.
using Candidates = std::array<std::int16_t, n + 16>;

/// Appends the candidates < q from buf[0 .. len) (len a multiple of 24) to
/// out[count ..] while fewer than n are kept; returns the new count.
std::size_t reject_uniform(const std::uint8_t* buf, std::size_t len, Candidates& out, std::size_t count) noexcept {
    // Per 128-bit half: candidate pair t from bytes 3t .. 3t+2 (words
    // (b0, b1) and (b1, b2)); the upper half starts 4 bytes in (see below).
    const V bytes_to_words = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                              4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    const V low12 = _mm256_set1_epi16(0x0FFF);
    const V bound = _mm256_set1_epi16(q);
    for (std::size_t pos = 0; pos + 24 <= len && count < n; pos += 24) {
        // 64-bit words 0, 1 | 1, 2: bytes 0..15 | 8..23, so the upper half
        // sees bytes 12..23 at offsets 4..15.
        const V raw = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const V*>(buf + pos)), 0x94);
        const V w = _mm256_shuffle_epi8(raw, bytes_to_words);
        const V d = _mm256_blend_epi16(_mm256_and_si256(w, low12), _mm256_srli_epi16(w, 4), 0xAA);
        const V keep = _mm256_cmpgt_epi16(bound, d);
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(keep, keep)));
        const unsigned m0 = bits & 0xFF, m1 = (bits >> 16) & 0xFF;
        const __m128i lo = _mm256_castsi256_si128(d), hi = _mm256_extracti128_si256(d, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + count),
                         _mm_shuffle_epi8(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(compact_table.idx[m0].data()))));
        count += static_cast<std::size_t>(std::popcount(m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + count),
                         _mm_shuffle_epi8(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(compact_table.idx[m1].data()))));
        count += static_cast<std::size_t>(std::popcount(m1));
    }
    return count;
}

/// The XOF input rho || a || b of entry (i, j): (j, i) for A-hat, (i, j)
/// for its transpose.
std::array<std::uint8_t, 34> xof_input(std::span<const std::uint8_t, 32> rho, bool transposed, std::size_t i, std::size_t j) {
    std::array<std::uint8_t, 34> in;
    std::copy(rho.begin(), rho.end(), in.begin());
    in[32] = static_cast<std::uint8_t>(transposed ? i : j);
    in[33] = static_cast<std::uint8_t>(transposed ? j : i);
    return in;
}

/// SampleNTT for four entries of the matrix, entry e = index[e] in row-major order.
void sample_four(std::span<const std::uint8_t, 32> rho, bool transposed, const std::array<std::size_t, 4>& index,
                 NttMatrix& a_hat) noexcept {
    std::array<std::array<std::uint8_t, 34>, 4> in;
    for (std::size_t e = 0; e < 4; ++e) in[e] = xof_input(rho, transposed, index[e] / k, index[e] % k);
    keccak::Shake128X4 xof;
    xof.absorb_final({in[0], in[1], in[2], in[3]});
    std::array<XofBuffer, 4> buf;
    std::array<std::span<std::uint8_t>, 4> out;
    for (std::size_t e = 0; e < 4; ++e) out[e] = std::span(buf[e]).first(xof_first_blocks * keccak::shake128_rate);
    xof.squeeze_blocks(out, xof_first_blocks);
    std::array<Candidates, 4> cand;
    std::array<std::size_t, 4> count;
    for (std::size_t e = 0; e < 4; ++e) count[e] = reject_uniform(buf[e].data(), out[e].size(), cand[e], 0);
    // Rarely (about 1% per entry) three blocks are not enough: one more
    // block for all four; 168 is a multiple of 24, so steps stay aligned.
    while (std::min({count[0], count[1], count[2], count[3]}) < n) {
        for (std::size_t e = 0; e < 4; ++e) out[e] = std::span(buf[e]).first(keccak::shake128_rate);
        xof.squeeze_blocks(out, 1);
        for (std::size_t e = 0; e < 4; ++e) count[e] = reject_uniform(buf[e].data(), keccak::shake128_rate, cand[e], count[e]);
    }
    for (std::size_t e = 0; e < 4; ++e)
        std::copy_n(cand[e].begin(), n, a_hat[index[e] / k][index[e] % k].c.begin());
}

/// SampleNTT for one entry, from the one-way SHAKE-128.
void sample_one(std::span<const std::uint8_t, 32> rho, bool transposed, std::size_t index, NttMatrix& a_hat) noexcept {
    const auto in = xof_input(rho, transposed, index / k, index % k);
    keccak::Shake128 xof;
    xof.absorb(in);
    XofBuffer buf;
    const auto first = std::span(buf).first(xof_first_blocks * keccak::shake128_rate);
    xof.squeeze_blocks(first);
    Candidates cand;
    std::size_t count = reject_uniform(buf.data(), first.size(), cand, 0);
    while (count < n) {
        xof.squeeze_blocks(std::span(buf).first(keccak::shake128_rate));
        count = reject_uniform(buf.data(), keccak::shake128_rate, cand, count);
    }
    std::copy_n(cand.begin(), n, a_hat[index / k][index % k].c.begin());
}

// ---- SamplePolyCBD_2 -------------------------------------------------------------
//
// Coefficient i is x - y, x = b_{4i} + b_{4i+1}, y = b_{4i+2} + b_{4i+3}:
// the low nibble of byte j gives coefficient 2j, the high nibble 2j + 1.

/// 16 bytes to 32 coefficients, canonical.
[[gnu::always_inline]] inline void cbd2_16_bytes(const std::uint8_t* p, std::int16_t* out) noexcept {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m55 = _mm_set1_epi8(0x55), m33 = _mm_set1_epi8(0x33), m0f = _mm_set1_epi8(0x0F);
    // Bit-pair sums (the shift's carry from the next byte lands in bit 7, masked off).
    const __m128i s = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    const __m128i x = _mm_and_si128(s, m33);
    const __m128i y = _mm_and_si128(_mm_srli_epi16(s, 2), m33);
    // Per nibble x + 4 - y in [2, 6]: no borrow crosses a nibble.
    const __m128i d = _mm_sub_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x44)), y);
    const __m128i four = _mm_set1_epi8(4);
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(d, m0f), four);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(d, 4), m0f), four);
    const V c0 = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi));
    const V c1 = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<V*>(out), add_q_if_negative(c0));
    _mm256_storeu_si256(reinterpret_cast<V*>(out + 16), add_q_if_negative(c1));
}

}  // namespace

// Entries 0..3 and 4..7 (row-major) four at a time, entry 8 alone.
void sample_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat) noexcept {
    static_assert(k * k == 9);
    // rho is public (it is part of the encapsulation key).
    ct::declassify(rho);
    sample_four(rho, transposed, {0, 1, 2, 3}, a_hat);
    sample_four(rho, transposed, {4, 5, 6, 7}, a_hat);
    sample_one(rho, transposed, 8, a_hat);
}

// PRF_2(s, b) = SHAKE-256(s || b) to 128 bytes, four values of b at a time
// (lanes past the end of `out` hash unused values of b and are discarded).
void sample_noise(std::span<const std::uint8_t, 32> s, std::uint8_t first_b, std::span<RingElement> out) noexcept {
    constexpr std::size_t rate = keccak::shake256_rate;
    std::array<std::array<std::uint8_t, 33>, 4> in;
    std::array<std::array<std::uint8_t, rate>, 4> prf;
    const ct::WipeOnExit wipe(in, prf);
    for (std::size_t group = 0; group < out.size(); group += 4) {
        for (std::size_t e = 0; e < 4; ++e) {
            std::copy(s.begin(), s.end(), in[e].begin());
            in[e][32] = static_cast<std::uint8_t>(first_b + group + e);
        }
        keccak::Shake256X4 sponge;
        sponge.absorb_final({in[0], in[1], in[2], in[3]});
        sponge.squeeze_blocks({prf[0], prf[1], prf[2], prf[3]}, 1);
        for (std::size_t e = 0; e < 4 && group + e < out.size(); ++e)
            for (std::size_t c = 0; c < prf_bytes(2) / 16; ++c) cbd2_16_bytes(prf[e].data() + 16 * c, out[group + e].c.data() + 32 * c);
    }
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
