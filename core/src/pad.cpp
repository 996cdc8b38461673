/*
 * Frames content as a big-endian 32-bit length, then the content, then zero bytes up to
 * padded_size, and reads the content back from such a frame. unpad trusts only the length field
 * and does not examine any bytes after the content.
 */
#include "quenzel_core/pad.hpp"

#include <cstdint>

#include "internal/endian.hpp"

namespace quenzel_core::pad {

bool pad_into(ByteView content, Bytes& out) {
    // The refusal comes before out is touched, so a failed call leaves out exactly as it was.
    if (content.size() > max_content) return false;
    // Bytes already in out are kept, and the frame is appended after them.
    const std::size_t start = out.size();
    out.reserve(start + padded_size(content.size()));
    internal::append_be<std::uint32_t>(out, static_cast<std::uint32_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    out.resize(start + padded_size(content.size()), 0x00);
    return true;
}

std::optional<Bytes> pad(ByteView content) {
    Bytes out;
    if (!pad_into(content, out)) return std::nullopt;
    return out;
}

std::optional<ByteView> unpad(ByteView padded) noexcept {
    if (padded.size() < length_field) return std::nullopt;
    const std::uint64_t n = internal::load_be<std::uint32_t>(padded.first<length_field>());
    const std::uint64_t end = length_field + n;  // 64-bit: cannot wrap
    // Example: a 10-byte frame whose field holds 6 passes only when length_field + 6 is at most
    // 10, and a field of 0xFFFFFFFF is refused.
    if (end > padded.size()) return std::nullopt;
    return padded.subspan(length_field, static_cast<std::size_t>(n));
}

}  // namespace quenzel_core::pad
