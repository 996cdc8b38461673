// pad::unpad on arbitrary bytes, and pad of what it gives back.
//
// Asserted: unpad yields nothing exactly when the input is shorter than 4
// bytes or its length field n exceeds the bytes after the field; otherwise
// it yields the n bytes at offset 4 as a view into the input. Framing those
// bytes again with pad and unpadding the frame gives them back, and the
// frame has the length padded_size says.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/pad.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto body = pad::unpad(in);
    if (size < 4) {
        require(!body, "unpad of fewer than 4 bytes");
        return 0;
    }
    const std::uint64_t n = (std::uint64_t{in[0]} << 24) | (std::uint64_t{in[1]} << 16) | (std::uint64_t{in[2]} << 8) | in[3];
    require(body.has_value() == (n <= size - 4), "unpad presence");
    if (!body) return 0;
    require(body->data() == in.data() + 4 && body->size() == n, "unpad view");

    const Bytes frame = *pad::pad(*body);
    require(frame.size() == pad::padded_size(body->size()) && frame.size() % pad::block == 0, "pad length");
    const auto again = pad::unpad(frame);
    require(again && std::ranges::equal(*again, *body), "pad/unpad round trip");
    require(std::all_of(frame.begin() + 4 + static_cast<std::ptrdiff_t>(n), frame.end(), [](std::uint8_t x) { return x == 0; }),
            "pad fill is zero");
    return 0;
}
