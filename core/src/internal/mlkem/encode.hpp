// Compress_d / Decompress_d (FIPS 203, section 4.2.1) and ByteEncode_d /
// ByteDecode_d (Algorithms 5 and 6).
//
// Bit order: ByteEncode_d writes coefficient i as the bits i*d .. i*d+d-1 of
// the output, least significant bit first, and bit b of the output is bit
// b % 8 of byte b / 8. All functions here are branch-free in the data.
#pragma once

#include <cstdint>
#include <span>

#include "internal/mlkem/poly.hpp"

namespace quenzel_core::internal::mlkem {

/// Compress_d(x) = round(2^d / q * x) mod 2^d, for canonical x and d < 12.
[[nodiscard]] constexpr std::uint16_t compress(unsigned d, std::int16_t x) noexcept {
    // round(2^d x / q) = floor((2^d x + (q-1)/2) / q) since q is odd; the
    // division is a multiplication by m = ceil(2^36 / q), exact for every
    // numerator below 2^23 (error below numerator * q / 2^36 < 1/q).
    constexpr std::uint64_t m = ((std::uint64_t{1} << 36) + q - 1) / q;
    const std::uint64_t num = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << d) + (q - 1) / 2;
    return static_cast<std::uint16_t>(((num * m) >> 36) & ((1u << d) - 1));
}

/// Decompress_d(y) = round(q / 2^d * y), for y < 2^d; canonical result.
[[nodiscard]] constexpr std::int16_t decompress(unsigned d, std::uint16_t y) noexcept {
    return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * q + (1u << (d - 1))) >> d);
}

/// ByteEncode_d(Compress_d(f)), 32*d bytes, for d in {1, 4, 10}.
template <unsigned D>
void compress_encode(const RingElement& f, std::span<std::uint8_t, 32 * D> out) noexcept;

/// Decompress_d(ByteDecode_d(b)), for d in {1, 4, 10}.
template <unsigned D>
[[nodiscard]] RingElement decode_decompress(std::span<const std::uint8_t, 32 * D> b) noexcept;

/// ByteEncode_12 of a canonical element.
void byte_encode12(const NttElement& f, std::span<std::uint8_t, poly_bytes> out) noexcept;

/// ByteDecode_12: each 12-bit value taken mod q, as FIPS 203 defines
/// ByteDecode for d = 12. Values q .. 4095 (which a well-formed key never
/// holds) thus become value - q; the result is always canonical.
[[nodiscard]] NttElement byte_decode12(std::span<const std::uint8_t, poly_bytes> b) noexcept;

}  // namespace quenzel_core::internal::mlkem
