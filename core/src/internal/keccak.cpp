/*
 * Implements the Keccak-f[1600] permutation, a sponge over it parameterised by rate and domain
 * byte, and one-shot SHA3-256, SHA3-512 and SHAKE256 helpers. Input is XORed into the first Rate
 * bytes of the state, with a permutation at each full block. The first squeeze pads and switches
 * to squeezing; from then on absorb must not be called until reset.
 */
#include "internal/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "internal/keccak_steps.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::internal::keccak {
namespace {

constexpr const StepConstants& K = step_constants;

// Lanes are little-endian; on a big-endian host the bytes are assembled by hand so the lane value
// matches the memcpy path.
inline std::uint64_t load64_le(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

inline void store64_le(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A state byte offset selects lane offset/8 and bit position 8·(offset%8); offset 13 lands in lane
// 1, bits 40 to 47.
inline void xor_byte(State& s, std::size_t offset, std::uint8_t b) noexcept {
    s[offset / 8] ^= std::uint64_t{b} << (8 * (offset % 8));
}

inline std::uint8_t get_byte(const State& s, std::size_t offset) noexcept {
    return static_cast<std::uint8_t>(s[offset / 8] >> (8 * (offset % 8)));
}

}  // namespace

namespace {

// One round, iota . chi . pi . rho . theta, from `a` into `e`. Each output
// plane y is built from the five lanes pi moves into it, so only five
// rho/pi outputs are live at a time.
[[gnu::always_inline]] inline void keccak_round(const std::uint64_t (&a)[25], std::uint64_t (&e)[25],
                                                std::uint64_t rc) noexcept {
    // theta: column parities C[x]; D[x] = C[x-1] ^ rot(C[x+1], 1).
    std::uint64_t c[5], d[5];
#pragma GCC unroll 5
    // Lanes are indexed x + 5y, so these five are the lanes of column x.
    for (std::size_t x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
    for (std::size_t y = 0; y < 5; ++y) {
        // rho and pi: B[x, y] = rot(A[x', x] ^ D[x'], r[x', x]), x' = (x + 3y) mod 5.
        std::uint64_t b[5];
#pragma GCC unroll 5
        for (std::size_t x = 0; x < 5; ++x) {
            // The table gives, for each destination lane, the source lane that pi moves there; src
            // % 5 is the source's column, which selects its D.
            const std::size_t src = K.pi_source[x + 5 * y];
            b[x] = std::rotl(a[src] ^ d[src % 5], static_cast<int>(K.rho_offset[src]));
        }
        // chi: A[x, y] = B[x, y] ^ (~B[x+1, y] & B[x+2, y]).
#pragma GCC unroll 5
        for (std::size_t x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    // iota
    e[0] ^= rc;
}

}  // namespace

// Keccak-p[1600, 24]: 24 rounds, two per iteration (state in a, then in e).
void keccak_f1600(State& state) noexcept {
    // Working copies let rounds alternate between a and e without copying; 24 rounds is an even
    // count, so the result ends in a.
    std::uint64_t a[25], e[25];
    for (std::size_t i = 0; i < 25; ++i) a[i] = state[i];
    for (std::size_t ir = 0; ir < 24; ir += 2) {
        keccak_round(a, e, K.round_constant[ir]);
        keccak_round(e, a, K.round_constant[ir + 1]);
    }
    for (std::size_t i = 0; i < 25; ++i) state[i] = a[i];
}

template <std::size_t Rate, std::uint8_t Domain>
Sponge<Rate, Domain>::~Sponge() {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s_.data()), sizeof(s_)));
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::reset() noexcept {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s_.data()), sizeof(s_)));
    pos_ = 0;
    squeezing_ = false;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(std::span<const std::uint8_t> in) noexcept {
    assert(!squeezing_);
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    // Fill a partial block byte by byte.
    while (n > 0 && pos_ != 0) {
        xor_byte(s_, pos_, *p++);
        --n;
        if (++pos_ == Rate) {
            keccak_f1600(s_);
            pos_ = 0;
        }
    }
    // Whole blocks, lane by lane.
    while (n >= Rate) {
        for (std::size_t i = 0; i < Rate / 8; ++i) s_[i] ^= load64_le(p + 8 * i);
        keccak_f1600(s_);
        p += Rate;
        n -= Rate;
    }
    // Whole lanes of the tail, then its last bytes.
    for (; n >= 8; n -= 8, p += 8, pos_ += 8) s_[pos_ / 8] ^= load64_le(p);
    for (; n > 0; --n) xor_byte(s_, pos_++, *p++);
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finish_absorb() noexcept {
    // pad10*1 with the domain suffix; pos_ < Rate always holds here.
    xor_byte(s_, pos_, Domain);
    // When pos_ is Rate - 1, the domain byte and the final 0x80 fall in the same byte and combine
    // by XOR.
    xor_byte(s_, Rate - 1, 0x80);
    keccak_f1600(s_);
    pos_ = 0;
    squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::span<std::uint8_t> out) noexcept {
    if (!squeezing_) finish_absorb();
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        // The permutation runs lazily, only when a further byte is wanted, so a squeeze that ends
        // on a block boundary leaves pos_ at Rate.
        if (pos_ == Rate) {
            keccak_f1600(s_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && n >= 8) {
            // Copies whole lanes up to the end of the block or of the request; with pos_ 128, Rate
            // 136 and n 20, one lane is copied and the other 12 bytes come from the next block.
            const std::size_t lanes = std::min(n, Rate - pos_) / 8;
            for (std::size_t i = 0; i < lanes; ++i) store64_le(p + 8 * i, s_[pos_ / 8 + i]);
            p += 8 * lanes;
            n -= 8 * lanes;
            pos_ += 8 * lanes;
        } else {
            *p++ = get_byte(s_, pos_++);
            --n;
        }
    }
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze_blocks(std::span<std::uint8_t> out) noexcept {
    assert(out.size() % Rate == 0);
    if (!squeezing_) finish_absorb();
    // Block output needs alignment: pos_ is 0 right after padding and Rate after any block, so
    // every block but the first is preceded by a permutation.
    assert(pos_ == 0 || pos_ == Rate);
    std::uint8_t* p = out.data();
    for (std::size_t blk = 0; blk < out.size() / Rate; ++blk, p += Rate) {
        if (pos_ == Rate) keccak_f1600(s_);
        for (std::size_t i = 0; i < Rate / 8; ++i) store64_le(p + 8 * i, s_[i]);
        pos_ = Rate;
    }
}

// Only these four rate and domain pairs are compiled, so any other Sponge instantiation fails to
// link.
template class Sponge<shake128_rate, shake_domain>;
template class Sponge<shake256_rate, shake_domain>;
template class Sponge<sha3_256_rate, sha3_domain>;
template class Sponge<sha3_512_rate, sha3_domain>;

// The parts are absorbed in order, giving the digest of their concatenation; an empty list hashes
// the empty message.
void sha3_256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) noexcept {
    Sha3_256 h;
    for (auto part : parts) h.absorb(part);
    h.squeeze(out);
}

void sha3_512(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 64> out) noexcept {
    Sha3_512 h;
    for (auto part : parts) h.absorb(part);
    h.squeeze(out);
}

void shake256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) noexcept {
    Shake256 h;
    for (auto part : parts) h.absorb(part);
    h.squeeze(out);
}

}  // namespace quenzel_core::internal::keccak
