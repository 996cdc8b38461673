/*
 * Implements the AVX2 four-way Keccak-f[1600], the one-time choice between it and the AVX-512VL
 * form, and the LanesX4 sponges that run on the four interleaved states. A caller starts lanes
 * with start or start_partial, calls step repeatedly, and reads output with read once
 * squeezing(lane) holds. Each step absorbs one block per absorbing or partial lane and then
 * permutes all four states together. Held lanes are saved before the permutation and restored
 * after it, so finish_one_way can continue them with the one-way permutation.
 */
#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "internal/keccak_steps.hpp"
#include "internal/keccak_x4.hpp"
#include "quenzel_core/secret.hpp"

// The 8-byte memcpy between message bytes and 64-bit words relies on little-endian order so that
// byte b of a lane is byte b % 8 of its word, as in the one-way sponge.
static_assert(std::endian::native == std::endian::little);

namespace quenzel_core::internal::keccak {
namespace {

using V = __m256i;
constexpr const StepConstants& K = step_constants;

// Rotations by whole bytes are one byte shuffle; the others two shifts.
[[gnu::always_inline]] inline V rotl(V x, unsigned r) noexcept {
    if (r == 8)
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                       7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    if (r == 56)
        return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                       1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    return _mm256_or_si256(_mm256_slli_epi64(x, static_cast<int>(r)), _mm256_srli_epi64(x, static_cast<int>(64 - r)));
}

// One round, as keccak_round in keccak.cpp, on four states at once.
[[gnu::always_inline]] inline void round_x4(const V (&a)[25], V (&e)[25], std::uint64_t rc) noexcept {
    V c[5], d[5];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x)
        c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])), a[x + 20]);
#pragma GCC unroll 5
    // (x + 4) % 5 is x - 1 mod 5, so d[x] = c[x-1] ^ rot(c[x+1], 1).
    for (std::size_t x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
    // Builds plane y of the output: theta and rho are applied to the lane that pi moves to (x, y),
    // then chi runs across the plane. For example, (0, 0) takes lane 0 with rho offset 0, so it is
    // not rotated; (1, 0) takes lane 6, which is (1, 1).
    for (std::size_t y = 0; y < 5; ++y) {
        V b[5];
#pragma GCC unroll 5
        for (std::size_t x = 0; x < 5; ++x) {
            const std::size_t src = K.pi_source[x + 5 * y];
            const V t = _mm256_xor_si256(a[src], d[src % 5]);
            b[x] = K.rho_offset[src] == 0 ? t : rotl(t, K.rho_offset[src]);
        }
#pragma GCC unroll 5
        // _mm256_andnot_si256(p, q) is ~p & q, so each lane is b[x] ^ (~b[x+1] & b[x+2]).
        for (std::size_t x = 0; x < 5; ++x) e[x + 5 * y] = _mm256_xor_si256(b[x], _mm256_andnot_si256(b[(x + 1) % 5], b[(x + 2) % 5]));
    }
    // Iota touches only lane (0, 0); set1 broadcasts the round constant to all four states.
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// AVX-512F and AVX-512VL for the 256-bit forms of vprolq and vpternlogq;
// libgcc's check also requires the OS to save the AVX-512 state. CPUs (and
// emulators) that hide AVX-512 get the AVX2 form.
bool detect_avx512vl() noexcept {
    // __builtin_cpu_init must come before __builtin_cpu_supports when this runs during static
    // initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

// Computed once when the library is loaded; keccak_f1600_x4 branches on it for every permutation.
const bool cpu_has_avx512vl = detect_avx512vl();

}  // namespace

bool x4_avx512_available() noexcept { return cpu_has_avx512vl; }

void keccak_f1600_x4(StateX4& state) noexcept {
    if (cpu_has_avx512vl) keccak_f1600_x4_avx512(state);
    else keccak_f1600_x4_avx2(state);
}

void keccak_f1600_x4_avx2(StateX4& state) noexcept {
    V a[25], e[25];
    for (std::size_t i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const V*>(state.w.data() + 4 * i));
    // Two rounds per iteration alternate between a and e, so no copy is needed; because 24 is
    // even, the result ends in a.
    for (std::size_t ir = 0; ir < 24; ir += 2) {
        round_x4(a, e, K.round_constant[ir]);
        round_x4(e, a, K.round_constant[ir + 1]);
    }
    for (std::size_t i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<V*>(state.w.data() + 4 * i), a[i]);
}

LanesX4::~LanesX4() {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s_.w.data()), sizeof(s_.w)));
}

void LanesX4::start(std::size_t lane, const Message& m) noexcept {
    assert(lane < 4 && m.rate % 8 == 0 && m.rate < 200);
    // Clears only this lane's words (stride 4); the other three states are untouched.
    for (std::size_t i = 0; i < 25; ++i) s_.w[4 * i + lane] = 0;
    lanes_[lane] = Lane{Phase::absorbing, m, 0};
}

// Byte b of the state of lane s is byte b % 8 of w[4 * (b / 8) + s].
void LanesX4::absorb_block(std::size_t lane) noexcept {
    Lane& l = lanes_[lane];
    const std::size_t rate = l.msg.rate;
    const std::size_t size0 = l.msg.part0.size(), total = size0 + l.msg.part1.size();
    // take < rate marks the last block. That includes take == 0: a 336-byte message at rate 168
    // takes 168, then 168, then 0, and the third block holds only padding.
    const std::size_t take = std::min(total - l.offset, rate);
    if (take == rate && l.offset + rate <= size0) {
        // A whole block inside part0, lane by lane (the common case of a
        // long message); no copy that would need wiping.
        for (std::size_t i = 0; i < rate / 8; ++i) {
            std::uint64_t w;
            std::memcpy(&w, l.msg.part0.data() + l.offset + 8 * i, 8);
            s_.w[4 * i + lane] ^= w;
        }
        l.offset += rate;
        return;
    }
    // Only the first `rate` bytes are zeroed, and only those are read.
    std::array<std::uint8_t, 200> block;
    std::memset(block.data(), 0, rate);
    // Bytes offset .. offset + take of part0 || part1.
    std::size_t done = 0;
    if (l.offset < size0) {
        done = std::min(take, size0 - l.offset);
        std::memcpy(block.data(), l.msg.part0.data() + l.offset, done);
    }
    // l.offset + done - size0 is the position within part1. With size0 10, offset 0 and take 20:
    // done is 10, and part1 is copied from byte 0.
    if (done < take) std::memcpy(block.data() + done, l.msg.part1.data() + (l.offset + done - size0), take - done);
    if (take < rate) {  // the last block: pad10*1 after the domain bits
        // When take == rate - 1, the domain byte and 0x80 are XORed into the same byte.
        block[take] ^= l.msg.domain;
        block[rate - 1] ^= 0x80;
        l.phase = Phase::last_block_absorbed;
    }
    l.offset += take;
    for (std::size_t i = 0; i < rate / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, block.data() + 8 * i, 8);
        s_.w[4 * i + lane] ^= w;
    }
    // Only the first take bytes held message data; the rest is zero or padding.
    wipe(std::span(block).first(take));
}

void LanesX4::step() noexcept {
    for (std::size_t lane = 0; lane < 4; ++lane) {
        Lane& l = lanes_[lane];
        // A lane whose padded block goes in here becomes squeezing only after this step's
        // permutation.
        if (l.phase == Phase::absorbing) absorb_block(lane);
        // A partial message: its whole blocks only (never the padding).
        if (l.phase == Phase::partial) {
            // Partial lanes absorb whole blocks of the known bytes only. Once fewer than `rate`
            // bytes remain, the lane stops and keeps its state.
            if (l.offset + l.msg.rate <= l.msg.part0.size()) absorb_block(lane);
            else l.phase = Phase::held;
        }
    }
    // Held lanes keep their state across the permutation.
    std::array<std::uint64_t, 25 * 4> held;
    bool any_held = false;
    for (std::size_t lane = 0; lane < 4; ++lane)
        if (lanes_[lane].phase == Phase::held) {
            any_held = true;
            for (std::size_t i = 0; i < 25; ++i) held[25 * lane + i] = s_.w[4 * i + lane];
        }
    keccak_f1600_x4(s_);
    for (std::size_t lane = 0; lane < 4; ++lane) {
        Lane& l = lanes_[lane];
        if (l.phase == Phase::last_block_absorbed) l.phase = Phase::squeezing;
        if (l.phase == Phase::held)
            for (std::size_t i = 0; i < 25; ++i) s_.w[4 * i + lane] = held[25 * lane + i];
    }
    if (any_held) wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(held.data()), sizeof(held)));
}

void LanesX4::start_partial(std::size_t lane, std::size_t rate, std::span<const std::uint8_t> known) noexcept {
    // The domain byte given here is never read: partial lanes absorb no padded block, and
    // finish_one_way takes its own.
    start(lane, {rate, 0, known});
    lanes_[lane].phase = Phase::partial;
}

void LanesX4::finish_one_way(std::size_t lane, std::uint8_t domain, std::span<const std::uint8_t> rest,
                             std::span<std::uint8_t> out) noexcept {
    Lane& l = lanes_[lane];
    assert(l.phase == Phase::partial || l.phase == Phase::held);
    // Continue in a one-way state: the lane's words, then the rest of the
    // message as a one-way sponge of the same rate would absorb it.
    State one;
    for (std::size_t i = 0; i < 25; ++i) one[i] = s_.w[4 * i + lane];
    const std::size_t rate = l.msg.rate;
    std::size_t pos = 0;
    // Whole blocks of rest are absorbed and permuted one way, each with the lane's rate.
    for (; rest.size() - pos >= rate; pos += rate) {
        for (std::size_t i = 0; i < rate / 8; ++i) {
            std::uint64_t w;
            std::memcpy(&w, rest.data() + pos + 8 * i, 8);
            one[i] ^= w;
        }
        keccak_f1600(one);
    }
    std::array<std::uint8_t, 200> block;
    std::memset(block.data(), 0, rate);
    // Fewer than `rate` bytes remain. Padding puts the domain byte right after them and 0x80 at
    // byte rate - 1.
    std::memcpy(block.data(), rest.data() + pos, rest.size() - pos);
    block[rest.size() - pos] ^= domain;
    block[rate - 1] ^= 0x80;
    for (std::size_t i = 0; i < rate / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, block.data() + 8 * i, 8);
        one[i] ^= w;
    }
    keccak_f1600(one);
    assert(out.size() <= rate);
    // On little-endian, the first bytes of the lane array are the output bytes in sponge order.
    std::memcpy(out.data(), one.data(), out.size());
    wipe(std::span(block).first(rate));
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(one.data()), sizeof(one)));
    l.phase = Phase::idle;
}

void LanesX4::read(std::size_t lane, std::span<std::uint8_t> out) const noexcept {
    assert(squeezing(lane) && out.size() <= lanes_[lane].msg.rate);
    std::size_t b = 0;
    // Whole 8-byte words are copied directly, and the tail is taken byte by byte with shifts. For
    // 20 bytes: words 0 and 1 are copied, then bytes 16..19 come from word 2.
    for (; b + 8 <= out.size(); b += 8) std::memcpy(out.data() + b, &s_.w[4 * (b / 8) + lane], 8);
    for (; b < out.size(); ++b) out[b] = static_cast<std::uint8_t>(s_.w[4 * (b / 8) + lane] >> (8 * (b % 8)));
}

}  // namespace quenzel_core::internal::keccak

#endif
