/*
 * Converts polynomials of 256 coefficients to and from the byte strings of FIPS 203. Coefficients
 * are either compressed to D bits or kept at 12 bits, then packed least significant bit first by
 * pack. unpack reverses the packing before decompression or reduction mod q. Each public routine
 * first checks for the AVX2 path and otherwise runs the portable loop here, and both paths give
 * the same output.
 */
#include "internal/mlkem/encode.hpp"

#include <array>
#include <numeric>

#include "internal/mlkem/avx2.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/field.hpp"

namespace quenzel_core::internal::mlkem {
namespace {

// Packs 256 values of D bits in groups of G values = G*D/8 whole bytes.
template <unsigned D>
void pack(const std::array<std::uint16_t, n>& v, std::span<std::uint8_t, 32 * D> out) noexcept {
    // g is the fewest values whose bits fill whole bytes: D = 10 has gcd 2, so 4 values fill 5
    // bytes; D = 12 gives 2 values in 3 bytes; D = 1 and D = 4 give one byte per group.
    constexpr unsigned g = 8 / std::gcd(D, 8u);
    constexpr unsigned group_bytes = g * D / 8;
    // A group is gathered in one 64-bit accumulator, so its bits must fit; D = 10 needs the most,
    // 40.
    static_assert(g * D <= 64);
    for (std::size_t grp = 0; grp < n / g; ++grp) {
        std::uint64_t acc = 0;
        // Value i of a group lands at bit D*i, so each value must be below 2^D or its high bits
        // run into the next value.
        for (unsigned i = 0; i < g; ++i) acc |= std::uint64_t{v[grp * g + i]} << (D * i);
        for (unsigned b = 0; b < group_bytes; ++b) out[grp * group_bytes + b] = static_cast<std::uint8_t>(acc >> (8 * b));
    }
}

template <unsigned D>
std::array<std::uint16_t, n> unpack(std::span<const std::uint8_t, 32 * D> in) noexcept {
    constexpr unsigned g = 8 / std::gcd(D, 8u);
    constexpr unsigned group_bytes = g * D / 8;
    std::array<std::uint16_t, n> v{};
    for (std::size_t grp = 0; grp < n / g; ++grp) {
        std::uint64_t acc = 0;
        for (unsigned b = 0; b < group_bytes; ++b) acc |= std::uint64_t{in[grp * group_bytes + b]} << (8 * b);
        // The mask keeps D bits, so every result is below 2^D.
        for (unsigned i = 0; i < g; ++i) v[grp * g + i] = static_cast<std::uint16_t>((acc >> (D * i)) & ((1u << D) - 1));
    }
    return v;
}

}  // namespace

// Each routine runs its AVX2 twin when the vector path is chosen
// (dispatch.hpp); both give the same bytes and coefficients.
template <unsigned D>
void compress_encode(const RingElement& f, std::span<std::uint8_t, 32 * D> out) noexcept {
    assert_canonical(f.c);
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::compress_encode<D>(f, out);
#endif
    std::array<std::uint16_t, n> v;
    for (std::size_t i = 0; i < n; ++i) v[i] = compress(D, f.c[i]);
    pack<D>(v, out);
}

template <unsigned D>
RingElement decode_decompress(std::span<const std::uint8_t, 32 * D> b) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::decode_decompress<D>(b);
#endif
    const auto v = unpack<D>(b);
    RingElement f;
    for (std::size_t i = 0; i < n; ++i) f.c[i] = decompress(D, v[i]);
    return f;
}

// Only these three widths are instantiated here, so any other D has no definition to link against.
template void compress_encode<1>(const RingElement&, std::span<std::uint8_t, 32>) noexcept;
template void compress_encode<4>(const RingElement&, std::span<std::uint8_t, 128>) noexcept;
template void compress_encode<10>(const RingElement&, std::span<std::uint8_t, 320>) noexcept;
template RingElement decode_decompress<1>(std::span<const std::uint8_t, 32>) noexcept;
template RingElement decode_decompress<4>(std::span<const std::uint8_t, 128>) noexcept;
template RingElement decode_decompress<10>(std::span<const std::uint8_t, 320>) noexcept;

void byte_encode12(const NttElement& f, std::span<std::uint8_t, poly_bytes> out) noexcept {
    assert_canonical(f.c);
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::byte_encode12(f, out);
#endif
    std::array<std::uint16_t, n> v;
    // A canonical coefficient is below q < 4096, so it fits the 12 bits that pack keeps.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(f.c[i]);
    pack<12>(v, out);
}

NttElement byte_decode12(std::span<const std::uint8_t, poly_bytes> b) noexcept {
#if defined(QUENZEL_MLKEM_HAVE_AVX2)
    if (vector_path()) return avx2::byte_decode12(b);
#endif
    const auto v = unpack<12>(b);
    NttElement f;
    // v < 4096 < 2q, so one conditional subtraction reduces it.
    for (std::size_t i = 0; i < n; ++i) f.c[i] = sub_q_if_at_least_q(static_cast<std::int16_t>(v[i]));
    return f;
}

}  // namespace quenzel_core::internal::mlkem
