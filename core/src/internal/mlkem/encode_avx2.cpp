// AVX2 twins of Compress_d / ByteEncode_d and ByteDecode_d / Decompress_d
// (d = 1, 4, 10) and of ByteEncode_12 / ByteDecode_12; formats and results
// as in encode.hpp.
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <array>
#include <cstring>

#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/field_avx2.hpp"

namespace quenzel_core::internal::mlkem::avx2 {
namespace {

inline V load16(const std::int16_t* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void store16(std::int16_t* p, V v) noexcept { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }

/// Compress_d on canonical lanes, d <= 10. Q = floor(x * c / 2^16) with
/// c = round(2^(16+d) / q) is within 0.03 of x * 2^d / q, so it is the true
/// quotient or off by one; R = x * 2^d - Q * q (exact mod 2^16, in (-q, 2q))
/// and the rounding offset (q-1)/2 then correct it:
/// round(x * 2^d / q) = Q + floor((R + (q-1)/2) / q), a floor in {-1 .. 2}.
template <unsigned D>
inline V compress_lanes(V x) noexcept {
    static_assert(D <= 10);
    constexpr auto c = static_cast<std::int16_t>(((1u << (16 + D)) + q / 2) / q);
    V quot = _mm256_mulhi_epi16(x, splat(c));
    const V rem = _mm256_sub_epi16(_mm256_mullo_epi16(x, splat(static_cast<std::int16_t>(1 << D))), _mm256_mullo_epi16(quot, splat(q)));
    const V t = _mm256_add_epi16(rem, splat((q - 1) / 2));
    // Comparisons give -1 where true.
    quot = _mm256_sub_epi16(quot, _mm256_cmpgt_epi16(t, splat(q - 1)));
    quot = _mm256_sub_epi16(quot, _mm256_cmpgt_epi16(t, splat(2 * q - 1)));
    quot = _mm256_add_epi16(quot, _mm256_cmpgt_epi16(_mm256_setzero_si256(), t));
    return _mm256_and_si256(quot, splat(static_cast<std::int16_t>((1 << D) - 1)));
}

/// Decompress_d: (y * q + 2^(d-1)) >> d, as the rounded high product of
/// y * 2^(15-d) and q (both scalings are exact).
template <unsigned D>
inline V decompress_lanes(V y) noexcept {
    return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), splat(q));
}

/// The first Len bytes of each 128-bit half, stored back to back at
/// out[0 .. 2 Len). The low half is stored whole (its bytes past Len are
/// then overwritten by the high half), so nothing past 2 Len is written.
template <std::size_t Len>
inline void store_halves(std::uint8_t* out, V v) noexcept {
    static_assert(Len > 8 && Len <= 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + Len), hi);
    std::array<std::uint8_t, 16> tail;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tail.data()), hi);
    std::memcpy(out + Len + 8, tail.data() + 8, Len - 8);
}

/// 2 * Len input bytes (at least 16) to both halves: bytes 0.. in the low
/// half, Len.. in the high half. Reads nothing past in[2 * Len - 1]: the
/// high half is the last 16 bytes shifted down.
template <std::size_t Len>
inline V load_halves(const std::uint8_t* in) noexcept {
    static_assert(2 * Len >= 16 && Len <= 16);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * Len - 16));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), _mm_srli_si128(last, 16 - Len), 1);
}

/// 16 lanes of 10 bits (one half: 8 lanes) to 20 bytes.
inline void pack10(std::uint8_t* out, V v) noexcept {
    const V pairs = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << 26)));  // x0 + 2^10 x1 per 32 bits
    const V quads = _mm256_or_si256(_mm256_and_si256(pairs, _mm256_set1_epi64x(0xFFFFFFFF)),
                                    _mm256_slli_epi64(_mm256_srli_epi64(pairs, 32), 20));  // 40 bits per 64
    const V bytes = _mm256_shuffle_epi8(quads, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                                                0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1));
    store_halves<10>(out, bytes);
}

/// 20 bytes to 16 lanes of 10 bits. Value i of a half sits at bit 10i:
/// its two bytes are shuffled into a word, shifted up by a multiplication
/// so the value ends at bit 15, then down by 6.
inline V unpack10(const std::uint8_t* in) noexcept {
    const V b = load_halves<10>(in);
    const V w = _mm256_shuffle_epi8(b, _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                                        0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9));
    const V up = _mm256_mullo_epi16(w, _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
    return _mm256_srli_epi16(up, 6);
}

/// 12 bytes in each half to 8 lanes of 12 bits per half: value 2t from
/// bytes 3t, 3t+1 (low 12 bits), value 2t+1 from 3t+1, 3t+2 (high 12).
inline V unpack12(V halves) noexcept {
    const V w = _mm256_shuffle_epi8(halves, _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                                             0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11));
    return _mm256_blend_epi16(_mm256_and_si256(w, splat(0x0FFF)), _mm256_srli_epi16(w, 4), 0xAA);
}

/// 16 lanes of 12 bits to 24 bytes.
inline void pack12(std::uint8_t* out, V v) noexcept {
    const V pairs = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << 28)));  // x0 + 2^12 x1 per 32 bits
    const V bytes = _mm256_shuffle_epi8(pairs, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                                                0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    store_halves<12>(out, bytes);
}

}  // namespace

template <unsigned D>
void compress_encode(const RingElement& f, std::span<std::uint8_t, 32 * D> out) noexcept {
    if constexpr (D == 10) {
        for (std::size_t i = 0; i < n / 16; ++i) pack10(out.data() + 20 * i, compress_lanes<10>(load16(f.c.data() + 16 * i)));
    } else if constexpr (D == 4) {
        // 32 values (bytes after a pack) to 16 bytes: pairs combined as
        // x0 + 16 x1 by an unsigned-by-signed byte multiply-add.
        for (std::size_t i = 0; i < n / 32; ++i) {
            const V a = compress_lanes<4>(load16(f.c.data() + 32 * i));
            const V b = compress_lanes<4>(load16(f.c.data() + 32 * i + 16));
            const V bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);  // values 0..31 in order
            const V pairs = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x1001));
            const V packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * i), _mm256_castsi256_si128(packed));
        }
    } else {
        static_assert(D == 1);
        // 32 bits at a time: each value moved to the top bit of its byte.
        for (std::size_t i = 0; i < n / 32; ++i) {
            const V a = compress_lanes<1>(load16(f.c.data() + 32 * i));
            const V b = compress_lanes<1>(load16(f.c.data() + 32 * i + 16));
            const V bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
            std::memcpy(out.data() + 4 * i, &bits, 4);
        }
    }
}

template <unsigned D>
RingElement decode_decompress(std::span<const std::uint8_t, 32 * D> b) noexcept {
    RingElement f;
    if constexpr (D == 10) {
        for (std::size_t i = 0; i < n / 16; ++i) store16(f.c.data() + 16 * i, decompress_lanes<10>(unpack10(b.data() + 20 * i)));
    } else if constexpr (D == 4) {
        for (std::size_t i = 0; i < n / 32; ++i) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + 16 * i));
            const __m128i m0f = _mm_set1_epi8(0x0F);
            const __m128i lo = _mm_and_si128(in, m0f), hi = _mm_and_si128(_mm_srli_epi16(in, 4), m0f);
            store16(f.c.data() + 32 * i, decompress_lanes<4>(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi))));
            store16(f.c.data() + 32 * i + 16, decompress_lanes<4>(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi))));
        }
    } else {
        static_assert(D == 1);
        // Lane j of group i tests bit j of input bytes 2i, 2i+1.
        const V bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, -32768);
        for (std::size_t i = 0; i < n / 16; ++i) {
            const auto word = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
            const V set = _mm256_cmpeq_epi16(_mm256_and_si256(splat(word), bit), bit);
            store16(f.c.data() + 16 * i, _mm256_and_si256(set, splat((q + 1) / 2)));
        }
    }
    return f;
}

template void compress_encode<1>(const RingElement&, std::span<std::uint8_t, 32>) noexcept;
template void compress_encode<4>(const RingElement&, std::span<std::uint8_t, 128>) noexcept;
template void compress_encode<10>(const RingElement&, std::span<std::uint8_t, 320>) noexcept;
template RingElement decode_decompress<1>(std::span<const std::uint8_t, 32>) noexcept;
template RingElement decode_decompress<4>(std::span<const std::uint8_t, 128>) noexcept;
template RingElement decode_decompress<10>(std::span<const std::uint8_t, 320>) noexcept;

void byte_encode12(const NttElement& f, std::span<std::uint8_t, poly_bytes> out) noexcept {
    for (std::size_t i = 0; i < n / 16; ++i) pack12(out.data() + 24 * i, load16(f.c.data() + 16 * i));
}

// Values q .. 4095 become value - q, as in the portable form.
NttElement byte_decode12(std::span<const std::uint8_t, poly_bytes> b) noexcept {
    NttElement f;
    for (std::size_t i = 0; i < n / 16; ++i) {
        const V v = unpack12(load_halves<12>(b.data() + 24 * i));
        store16(f.c.data() + 16 * i, add_q_if_negative(_mm256_sub_epi16(v, splat(q))));
    }
    return f;
}

}  // namespace quenzel_core::internal::mlkem::avx2

#endif
