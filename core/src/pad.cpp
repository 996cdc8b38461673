#include "quenzel_core/pad.hpp"

#include <cstdint>
#include <limits>

#include "internal/endian.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::pad {

void pad_into(ByteView content, Bytes& out) {
    if (content.size() > std::numeric_limits<std::uint32_t>::max())
        throw Fault("padding content longer than 2^32 - 1 bytes");
    const std::size_t start = out.size();
    out.reserve(start + padded_size(content.size()));
    internal::append_be<std::uint32_t>(out, static_cast<std::uint32_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    out.resize(start + padded_size(content.size()), 0x00);
}

Bytes pad(ByteView content) {
    Bytes out;
    pad_into(content, out);
    return out;
}

std::optional<ByteView> unpad(ByteView padded) noexcept {
    if (padded.size() < length_field) return std::nullopt;
    const std::uint64_t n = internal::load_be<std::uint32_t>(padded.first<length_field>());
    const std::uint64_t end = length_field + n;  // 64-bit: cannot wrap
    if (end > padded.size()) return std::nullopt;
    return padded.subspan(length_field, static_cast<std::size_t>(n));
}

}  // namespace quenzel_core::pad
