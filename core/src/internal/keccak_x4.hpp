// Four Keccak-f[1600] states permuted together with AVX2, and four SHAKE
// sponges on them, for the ML-KEM vector path (matrix expansion and noise,
// where four independent short messages are hashed at once).
//
// Layout: lane i of state s is w[4*i + s], so one 256-bit register holds
// lane i of all four states. Each state behaves exactly as a one-way sponge
// of keccak.hpp with the same rate and domain byte. Defined only in builds
// for x86-64 (QUENZEL_MLKEM_AVX2); call only when the CPU has AVX2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/keccak.hpp"

namespace quenzel_core::internal::keccak {

struct StateX4 {
    alignas(32) std::array<std::uint64_t, 100> w{};
};

/// Keccak-p[1600, 24] on each of the four states.
void keccak_f1600_x4(StateX4& s) noexcept;

/// Four sponges that each absorb one message shorter than the rate (all of
/// the same length) and then squeeze whole blocks. Wipes its state on
/// release.
template <std::size_t Rate, std::uint8_t Domain>
class SpongeX4 {
    static_assert(Rate % 8 == 0 && Rate < 200);

public:
    static constexpr std::size_t rate = Rate;

    SpongeX4() noexcept = default;
    SpongeX4(const SpongeX4&) = delete;
    SpongeX4& operator=(const SpongeX4&) = delete;
    ~SpongeX4();

    /// Absorbs msg[s] into state s and pads. Requires equal sizes below Rate
    /// and a fresh sponge (asserted).
    void absorb_final(const std::array<std::span<const std::uint8_t>, 4>& msg) noexcept;
    /// Writes the next `blocks` blocks of state s to out[s], which must hold
    /// blocks * Rate bytes.
    void squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out, std::size_t blocks) noexcept;

private:
    StateX4 s_{};
};

using Shake128X4 = SpongeX4<shake128_rate, shake_domain>;
using Shake256X4 = SpongeX4<shake256_rate, shake_domain>;

extern template class SpongeX4<shake128_rate, shake_domain>;
extern template class SpongeX4<shake256_rate, shake_domain>;

}  // namespace quenzel_core::internal::keccak
