#include "internal/mlkem/dispatch.hpp"
#if defined(QUENZEL_MLKEM_HAVE_AVX2)

#include <immintrin.h>

#include <bit>
#include <cassert>
#include <cstring>

#include "internal/keccak_steps.hpp"
#include "internal/keccak_x4.hpp"
#include "quenzel_core/secret.hpp"

static_assert(std::endian::native == std::endian::little);

namespace quenzel_core::internal::keccak {
namespace {

using V = __m256i;
constexpr const StepConstants& K = step_constants;

[[gnu::always_inline]] inline V rotl(V x, unsigned r) noexcept {
    return _mm256_or_si256(_mm256_slli_epi64(x, static_cast<int>(r)), _mm256_srli_epi64(x, static_cast<int>(64 - r)));
}

// One round, as keccak_round in keccak.cpp, on four states at once.
[[gnu::always_inline]] inline void round_x4(const V (&a)[25], V (&e)[25], std::uint64_t rc) noexcept {
    V c[5], d[5];
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x)
        c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])), a[x + 20]);
#pragma GCC unroll 5
    for (std::size_t x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
    for (std::size_t y = 0; y < 5; ++y) {
        V b[5];
#pragma GCC unroll 5
        for (std::size_t x = 0; x < 5; ++x) {
            const std::size_t src = K.pi_source[x + 5 * y];
            const V t = _mm256_xor_si256(a[src], d[src % 5]);
            b[x] = K.rho_offset[src] == 0 ? t : rotl(t, K.rho_offset[src]);
        }
#pragma GCC unroll 5
        for (std::size_t x = 0; x < 5; ++x) e[x + 5 * y] = _mm256_xor_si256(b[x], _mm256_andnot_si256(b[(x + 1) % 5], b[(x + 2) % 5]));
    }
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

}  // namespace

void keccak_f1600_x4(StateX4& state) noexcept {
    V a[25], e[25];
    for (std::size_t i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const V*>(state.w.data() + 4 * i));
    for (std::size_t ir = 0; ir < 24; ir += 2) {
        round_x4(a, e, K.round_constant[ir]);
        round_x4(e, a, K.round_constant[ir + 1]);
    }
    for (std::size_t i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<V*>(state.w.data() + 4 * i), a[i]);
}

template <std::size_t Rate, std::uint8_t Domain>
SpongeX4<Rate, Domain>::~SpongeX4() {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s_.w.data()), sizeof(s_.w)));
}

// Byte b of state s is byte b % 8 of lane b / 8, that is of w[4 * (b / 8) + s].
template <std::size_t Rate, std::uint8_t Domain>
void SpongeX4<Rate, Domain>::absorb_final(const std::array<std::span<const std::uint8_t>, 4>& msg) noexcept {
    const std::size_t len = msg[0].size();
    assert(len < Rate);
    for (std::size_t s = 0; s < 4; ++s) {
        assert(msg[s].size() == len);
        std::array<std::uint8_t, Rate> block{};
        std::memcpy(block.data(), msg[s].data(), len);
        block[len] ^= Domain;
        block[Rate - 1] ^= 0x80;
        for (std::size_t i = 0; i < Rate / 8; ++i) {
            std::uint64_t lane;
            std::memcpy(&lane, block.data() + 8 * i, 8);
            s_.w[4 * i + s] ^= lane;
        }
        wipe(block);
    }
}

template <std::size_t Rate, std::uint8_t Domain>
void SpongeX4<Rate, Domain>::squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out, std::size_t blocks) noexcept {
    for (std::size_t blk = 0; blk < blocks; ++blk) {
        keccak_f1600_x4(s_);
        for (std::size_t s = 0; s < 4; ++s) {
            assert(out[s].size() >= blocks * Rate);
            for (std::size_t i = 0; i < Rate / 8; ++i) std::memcpy(out[s].data() + blk * Rate + 8 * i, &s_.w[4 * i + s], 8);
        }
    }
}

template class SpongeX4<shake128_rate, shake_domain>;
template class SpongeX4<shake256_rate, shake_domain>;

}  // namespace quenzel_core::internal::keccak

#endif
