// Length padding to 256-byte blocks.
//
// Padded frame:
//   offset 0      4 bytes   n, content length, u32 big-endian
//   offset 4      n bytes   content
//   offset 4 + n  rest      0x00 fill up to ceil((4 + n) / 256) * 256 bytes
//
// `unpad` checks only that the length field fits the input: the total length
// need not be a multiple of 256 and the fill is ignored whatever it holds.
#pragma once

#include <cstddef>
#include <optional>

#include "quenzel_core/bytes.hpp"

namespace quenzel_core::pad {

inline constexpr std::size_t block = 256;
inline constexpr std::size_t length_field = 4;

/// Size of the frame `pad` makes for content of `n` bytes.
[[nodiscard]] constexpr std::size_t padded_size(std::size_t n) noexcept {
    return (length_field + n + block - 1) / block * block;
}

/// Longest content a frame can carry: the length field is 32 bits.
inline constexpr std::size_t max_content = 0xFFFF'FFFF;

/// Frames `content`; nothing for content longer than `max_content`.
[[nodiscard]] std::optional<Bytes> pad(ByteView content);

/// Appends the frame of `content` to `out` and returns true; false, with
/// `out` unchanged, for content longer than `max_content`.
[[nodiscard]] bool pad_into(ByteView content, Bytes& out);

/// The content of a frame, as a view into `padded`, or nothing when `padded`
/// is shorter than 4 bytes or its length field claims more than it holds.
[[nodiscard]] std::optional<ByteView> unpad(ByteView padded) noexcept;

}  // namespace quenzel_core::pad
