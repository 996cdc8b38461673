// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE-128 and SHAKE-256.
//
// State layout: 25 little-endian 64-bit lanes, lane (x, y) at index x + 5*y.
// A sponge of rate r bytes absorbs input bytes at state byte offsets
// 0 .. r-1 (byte i of the state is byte i % 8 of lane i / 8), pads with the
// function's domain byte at the current offset and 0x80 at offset r-1, and
// squeezes from the same offsets. Every sponge wipes its state on release.
//
// The permutation is reached only through `keccak_f1600`, so that a
// vectorised variant can replace it without touching the sponge code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quenzel_core::internal::keccak {

using State = std::array<std::uint64_t, 25>;

/// Keccak-p[1600, 24]: the 24-round permutation, in place.
void keccak_f1600(State& a) noexcept;

/// Rates in bytes (1600 - 2 * capacity) / 8.
inline constexpr std::size_t sha3_256_rate = 136;
inline constexpr std::size_t sha3_512_rate = 72;
inline constexpr std::size_t shake128_rate = 168;
inline constexpr std::size_t shake256_rate = 136;

/// Domain byte: the function's suffix bits followed by the first padding bit.
inline constexpr std::uint8_t sha3_domain = 0x06;   // suffix 01, pad 1
inline constexpr std::uint8_t shake_domain = 0x1F;  // suffix 1111, pad 1

/// A Keccak sponge with incremental absorb and incremental squeeze.
/// States: absorbing (initial) -> squeezing (after the first squeeze); an
/// absorb after squeezing has begun is a programming error (asserted).
template <std::size_t Rate, std::uint8_t Domain>
class Sponge {
    static_assert(Rate % 8 == 0 && Rate < 200);

public:
    static constexpr std::size_t rate = Rate;

    Sponge() noexcept = default;
    Sponge(const Sponge&) = delete;
    Sponge& operator=(const Sponge&) = delete;
    ~Sponge();

    void absorb(std::span<const std::uint8_t> in) noexcept;
    /// Writes the next out.size() output bytes; pads and switches to
    /// squeezing on the first call.
    void squeeze(std::span<std::uint8_t> out) noexcept;
    /// Squeezes whole blocks; valid only while the read position is at a
    /// block boundary (true right after absorbing or after whole blocks).
    void squeeze_blocks(std::span<std::uint8_t> out) noexcept;
    /// Back to the empty absorbing state (wipes the old state).
    void reset() noexcept;

private:
    void finish_absorb() noexcept;

    State s_{};
    std::size_t pos_ = 0;  // byte offset in the current block
    bool squeezing_ = false;
};

using Shake128 = Sponge<shake128_rate, shake_domain>;
using Shake256 = Sponge<shake256_rate, shake_domain>;
using Sha3_256 = Sponge<sha3_256_rate, sha3_domain>;
using Sha3_512 = Sponge<sha3_512_rate, sha3_domain>;

extern template class Sponge<shake128_rate, shake_domain>;
extern template class Sponge<shake256_rate, shake_domain>;
extern template class Sponge<sha3_256_rate, sha3_domain>;
extern template class Sponge<sha3_512_rate, sha3_domain>;

/// One-shot digests over the concatenation of `parts`.
void sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 64> out) noexcept;
void shake256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) noexcept;

}  // namespace quenzel_core::internal::keccak
