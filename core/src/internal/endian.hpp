// Big-endian integer encoding, the only byte order in every format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quenzel_core/bytes.hpp"

namespace quenzel_core::internal {

template <class T>
inline void store_be(std::span<std::uint8_t, sizeof(T)> out, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
[[nodiscard]] inline T load_be(std::span<const std::uint8_t, sizeof(T)> in) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
    return v;
}

template <class T>
[[nodiscard]] inline ByteArray<sizeof(T)> be_bytes(T v) noexcept {
    ByteArray<sizeof(T)> a{};
    store_be<T>(a, v);
    return a;
}

/// Appends `b` to `out`. (resize + copy rather than insert: g++ 12 reports
/// a false buffer overflow for insert into a freshly reserved vector.)
inline void append(Bytes& out, ByteView b) {
    const std::size_t at = out.size();
    out.resize(at + b.size());
    for (std::size_t i = 0; i < b.size(); ++i) out[at + i] = b[i];
}

template <class T>
inline void append_be(Bytes& out, T v) {
    append(out, be_bytes<T>(v));
}

}  // namespace quenzel_core::internal
