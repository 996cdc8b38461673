// AVX2 twins of the matrix expansion (SampleNTT, Algorithm 7) and of the
// noise (SamplePolyCBD_2 of PRF_2, Algorithm 8), with their SHAKE-128 and
// SHAKE-256 calls, and a digest beside them, shared out over the four lanes
// of a four-way Keccak.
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

/// One XOF block, with 8 readable bytes past its end for the 32-byte loads.
using XofBlock = std::array<std::uint8_t, keccak::shake128_rate + 8>;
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

// ---- Scheduling over four Keccak lanes -----------------------------------------
//
// The matrix entries (3 blocks of SHAKE-128 each, rarely more), the noise
// polynomials (1 block of SHAKE-256 each) and a digest (9 blocks) are jobs;
// each lane takes the next job when it finishes one, longest jobs first,
// so for example 9 entries and 6 noise polynomials, or 9 entries and a
// digest of 1184 bytes, take 9 four-way permutations. The schedule depends
// only on public data (lengths, and the acceptance of matrix candidates).

struct Jobs {
    std::span<const std::uint8_t> rho = {};  // empty: no matrix
    bool transposed = false;
    NttMatrix* a_hat = nullptr;
    std::size_t row_begin = 0, row_end = k;  // the rows of a_hat to fill
    std::span<const std::uint8_t> sigma = {};  // the PRF key of the noise
    std::uint8_t first_b = 0;
    std::span<RingElement> noise = {};
    const Digest32* digest = nullptr;
};

struct LaneWork {
    enum class Kind { none, digest, entry, noise } kind = Kind::none;
    std::size_t index = 0;
    std::array<std::uint8_t, 34> input{};  // rho || a || b, or sigma || b
    std::size_t count = 0;                 // kept candidates of an entry
};

// Runs the jobs on lanes first_lane .. 3; the lanes below are stepped with
// them but otherwise left to the caller.
void run(keccak::LanesX4& lanes, std::size_t first_lane, const Jobs& jobs) noexcept {
    std::array<LaneWork, 4> work;
    std::array<Candidates, 4> cand;  // public: drawn from rho
    std::array<std::uint8_t, prf_bytes(2)> prf;
    XofBlock block;
    const ct::WipeOnExit wipe(work, prf);
    const std::size_t digests = jobs.digest != nullptr ? 1 : 0;
    const std::size_t entries = jobs.a_hat != nullptr ? (jobs.row_end - jobs.row_begin) * k : 0;
    const std::size_t total = digests + entries + jobs.noise.size();
    std::size_t next = 0;

    const auto start_next = [&](std::size_t lane) {
        LaneWork& w = work[lane];
        if (next == total) {
            w.kind = LaneWork::Kind::none;
            return;
        }
        const std::size_t job = next++;
        if (job < digests) {
            w.kind = LaneWork::Kind::digest;
            lanes.start(lane, {keccak::shake256_rate, jobs.digest->domain, jobs.digest->part0, jobs.digest->part1});
        } else if (job < digests + entries) {
            w.kind = LaneWork::Kind::entry;
            w.index = jobs.row_begin * k + (job - digests);
            w.count = 0;
            w.input = xof_input(jobs.rho.first<32>(), jobs.transposed, w.index / k, w.index % k);
            lanes.start(lane, {keccak::shake128_rate, keccak::shake_domain, w.input});
        } else {
            w.kind = LaneWork::Kind::noise;
            w.index = job - digests - entries;
            std::copy_n(jobs.sigma.begin(), 32, w.input.begin());
            w.input[32] = static_cast<std::uint8_t>(jobs.first_b + w.index);
            lanes.start(lane, {keccak::shake256_rate, keccak::shake_domain, std::span(w.input).first<33>()});
        }
    };

    for (std::size_t lane = first_lane; lane < 4; ++lane) start_next(lane);
    while (std::any_of(work.begin(), work.end(), [](const LaneWork& w) { return w.kind != LaneWork::Kind::none; })) {
        lanes.step();
        for (std::size_t lane = first_lane; lane < 4; ++lane) {
            LaneWork& w = work[lane];
            if (w.kind == LaneWork::Kind::none || !lanes.squeezing(lane)) continue;
            switch (w.kind) {
                case LaneWork::Kind::digest:
                    lanes.read(lane, jobs.digest->out);
                    start_next(lane);
                    break;
                case LaneWork::Kind::noise:
                    lanes.read(lane, prf);
                    for (std::size_t c = 0; c < prf.size() / 16; ++c) cbd2_16_bytes(prf.data() + 16 * c, jobs.noise[w.index].c.data() + 32 * c);
                    start_next(lane);
                    break;
                case LaneWork::Kind::entry:
                    lanes.read(lane, std::span(block).first<keccak::shake128_rate>());
                    w.count = reject_uniform(block.data(), keccak::shake128_rate, cand[lane], w.count);
                    if (w.count >= n) {
                        std::copy_n(cand[lane].begin(), n, (*jobs.a_hat)[w.index / k][w.index % k].c.begin());
                        start_next(lane);
                    }
                    break;
                case LaneWork::Kind::none:
                    break;
            }
        }
    }
}

void run(const Jobs& jobs) noexcept {
    keccak::LanesX4 lanes;
    run(lanes, 0, jobs);
}

}  // namespace

void sample_rows_and_noise(keccak::LanesX4& lanes, std::size_t first_lane, std::span<const std::uint8_t, 32> rho,
                           std::size_t row_begin, std::size_t row_end, NttMatrix& a_hat, std::span<const std::uint8_t> sigma,
                           std::span<RingElement> noise) noexcept {
    ct::declassify(rho);
    run(lanes, first_lane, {.rho = rho, .a_hat = &a_hat, .row_begin = row_begin, .row_end = row_end, .sigma = sigma, .noise = noise});
}

void sample_matrix(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat) noexcept {
    // rho is public (it is part of the encapsulation key).
    ct::declassify(rho);
    run({.rho = rho, .transposed = transposed, .a_hat = &a_hat});
}

void sample_noise(std::span<const std::uint8_t, 32> s, std::uint8_t first_b, std::span<RingElement> out) noexcept {
    run({.sigma = s, .first_b = first_b, .noise = out});
}

void sample_matrix_and_noise(std::span<const std::uint8_t, 32> rho, NttMatrix& a_hat, std::span<const std::uint8_t, 32> sigma,
                             std::span<RingElement> noise) noexcept {
    ct::declassify(rho);
    run({.rho = rho, .a_hat = &a_hat, .sigma = sigma, .noise = noise});
}

void sample_matrix_and_digest(std::span<const std::uint8_t, 32> rho, bool transposed, NttMatrix& a_hat,
                              const Digest32& digest) noexcept {
    ct::declassify(rho);
    run({.rho = rho, .transposed = transposed, .a_hat = &a_hat, .digest = &digest});
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
