// Four Keccak-f[1600] states permuted together with AVX2 (or AVX-512VL
// on 256-bit registers where the CPU has it), and four sponges on them,
// for the ML-KEM vector path (matrix expansion, noise and the digests
// beside them: independent messages hashed four at a time).
//
// Layout: Keccak lane i of state s is w[4*i + s], so one 256-bit register
// holds lane i of all four states. Each state behaves exactly as a one-way
// sponge of keccak.hpp with the same rate and domain byte. Defined only in builds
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

/// Keccak-p[1600, 24] on each of the four states: the AVX-512VL form
/// where the CPU and the OS provide it, the AVX2 form otherwise (chosen
/// once when the library is loaded).
void keccak_f1600_x4(StateX4& s) noexcept;

/// The two forms, for tests and benchmarks. Both give identical results;
/// call the AVX-512VL one only when x4_avx512_available().
void keccak_f1600_x4_avx2(StateX4& s) noexcept;
void keccak_f1600_x4_avx512(StateX4& s) noexcept;
[[nodiscard]] bool x4_avx512_available() noexcept;

/// Four independent sponges, one per state ("lane"), stepped together: each
/// step absorbs the next block of every lane still absorbing and then
/// permutes all four states. A lane runs one message at a time, with its
/// own rate and domain byte, and can start a new one whenever its caller
/// is done with the last. Lanes without work are permuted too and ignored.
/// Branches only on the (public) message lengths. Wipes its state and the
/// absorb buffers on release.
class LanesX4 {
public:
    /// part0 || part1 is the message; both spans must outlive its absorption.
    struct Message {
        std::size_t rate;
        std::uint8_t domain;
        std::span<const std::uint8_t> part0;
        std::span<const std::uint8_t> part1 = {};
    };

    LanesX4() noexcept = default;
    LanesX4(const LanesX4&) = delete;
    LanesX4& operator=(const LanesX4&) = delete;
    ~LanesX4();

    /// Resets lane `lane` to the empty sponge and queues `m` for absorption.
    void start(std::size_t lane, const Message& m) noexcept;
    /// Absorbs one block (the last one padded) into every absorbing lane,
    /// then permutes. A lane whose last block went in is squeezing after it.
    void step() noexcept;
    /// True when the last step produced an output block in `lane`.
    [[nodiscard]] bool squeezing(std::size_t lane) const noexcept { return lanes_[lane].phase == Phase::squeezing; }
    /// The first out.size() bytes (at most the rate) of the lane's current
    /// output block; each further step gives the next block.
    void read(std::size_t lane, std::span<std::uint8_t> out) const noexcept;

    /// Starts `lane` on a message of which only `known` is available yet:
    /// steps absorb its whole blocks, one per step, and once none is left
    /// the lane is held (steps leave its state unchanged) until
    /// finish_one_way continues it.
    void start_partial(std::size_t lane, std::size_t rate, std::span<const std::uint8_t> known) noexcept;
    /// Bytes of the message that `lane` has absorbed.
    [[nodiscard]] std::size_t absorbed(std::size_t lane) const noexcept { return lanes_[lane].offset; }
    /// Completes a lane started by start_partial with the one-way
    /// permutation: absorbs `rest` (the message from absorbed(lane) on),
    /// pads with `domain` and writes the first out.size() (at most the
    /// rate) output bytes. The lane is idle afterwards.
    void finish_one_way(std::size_t lane, std::uint8_t domain, std::span<const std::uint8_t> rest,
                        std::span<std::uint8_t> out) noexcept;

private:
    enum class Phase { idle, absorbing, last_block_absorbed, squeezing, partial, held };
    struct Lane {
        Phase phase = Phase::idle;
        Message msg{};
        std::size_t offset = 0;  // bytes of the message absorbed so far
    };
    void absorb_block(std::size_t lane) noexcept;

    StateX4 s_{};
    std::array<Lane, 4> lanes_{};
};

}  // namespace quenzel_core::internal::keccak
