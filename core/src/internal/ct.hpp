// Constant-time helpers for code that handles secrets.
//
// Rules for secret data in this library: no branch and no memory index may
// depend on it. These helpers give the few data-dependent operations that
// are needed (compare, select) in a branch-free form, and hide their masks
// from the optimiser behind a value barrier so it cannot turn them back into
// branches.
//
// `declassify` marks bytes as public. It does nothing in normal builds; when
// built with QUENZEL_CT_TESTING it tells valgrind's memcheck that the bytes
// are defined, so the constant-time test (which marks secret inputs as
// undefined) flags any branch or index on data not explicitly declassified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

#include "quenzel_core/secret.hpp"

#if defined(QUENZEL_CT_TESTING)
#include <valgrind/memcheck.h>
#endif

namespace quenzel_core::internal::ct {

/// Returns x unchanged; the compiler cannot see through it, so it cannot
/// reason about the value (e.g. that a mask is 0 or all ones).
template <class T>
[[nodiscard]] inline T value_barrier(T x) noexcept {
    static_assert(std::is_integral_v<T>);
    __asm__ volatile("" : "+r"(x));
    return x;
}

/// 0xFF when x != 0, 0x00 when x == 0.
[[nodiscard]] inline std::uint8_t nonzero_mask(std::uint32_t x) noexcept {
    x = value_barrier(x);
    return static_cast<std::uint8_t>(0u - ((x | (0u - x)) >> 31));
}

/// 0xFF when a and b differ anywhere, 0x00 when they are equal. Reads every
/// byte of both; the time depends only on the (public) length.
[[nodiscard]] inline std::uint8_t neq_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    std::uint32_t acc = 0;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    acc |= static_cast<std::uint32_t>(a.size() != b.size());  // lengths are public
    return nonzero_mask(acc);
}

/// dst = mask ? src : dst, for mask 0x00 or 0xFF, without branching.
template <std::size_t N>
inline void cmov(std::span<std::uint8_t, N> dst, std::span<const std::uint8_t, N> src, std::uint8_t mask) noexcept {
    const std::uint8_t m = value_barrier(mask);
    for (std::size_t i = 0; i < N; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] ^ (m & (dst[i] ^ src[i])));
}

/// Marks bytes derived from secrets as public from here on (see above).
inline void declassify([[maybe_unused]] std::span<const std::uint8_t> b) noexcept {
#if defined(QUENZEL_CT_TESTING)
    VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size());
#endif
}

/// Wipes the object representation of a trivially copyable object.
template <class T>
inline void wipe_object(T& x) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    quenzel_core::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&x), sizeof(T)));
}

/// Wipes the listed objects when the scope ends, whichever way it ends.
template <class... T>
class WipeOnExit {
public:
    explicit WipeOnExit(T&... objs) noexcept : refs_(objs...) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        std::apply([](auto&... o) { (wipe_object(o), ...); }, refs_);
    }

private:
    std::tuple<T&...> refs_;
};

}  // namespace quenzel_core::internal::ct
