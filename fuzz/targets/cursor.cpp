// The snapshot reader Cursor against a model of its position.
//
// Input: k (1 byte) || program || buffer, where the program is the first
// k bytes after k and the buffer is the rest. Each program step is an
// operation byte, and for `take` two more bytes giving n (with the top bit
// of the operation byte selecting n = SIZE_MAX - n, to try overflowing
// sizes). Asserted after every step: a read yields its value exactly when
// enough bytes remain, the value is the big-endian reading of the bytes at
// the model position (a view for `take`, into the buffer itself), a failed
// read leaves the position unchanged, and at_end matches the model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "../fuzz_support.hpp"
#include "quenzel_core/outbox.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

namespace {

std::uint64_t be(ByteView b) {
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView in(data, size);
    const std::size_t k = std::min<std::size_t>(in[0], size - 1);
    const ByteView program = in.subspan(1, k);
    const ByteView buf = in.subspan(1 + k);

    outbox::Cursor c(buf);
    std::size_t pos = 0;  // the model
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const std::uint8_t op = program[pc];
        const std::size_t left = buf.size() - pos;
        switch (op % 6) {
            case 0: {
                std::size_t n = 0;
                if (pc + 2 < program.size()) n = (std::size_t{program[pc + 1]} << 8) | program[pc + 2];
                pc += 2;
                if (op & 0x80) n = std::numeric_limits<std::size_t>::max() - n;
                const auto v = c.take(n);
                require(v.has_value() == (n <= left), "take presence");
                if (v) {
                    require(v->data() == buf.data() + pos && v->size() == n, "take view");
                    pos += n;
                }
                break;
            }
            case 1: {
                const auto v = c.u8();
                require(v.has_value() == (left >= 1), "u8 presence");
                if (v) {
                    require(*v == buf[pos], "u8 value");
                    pos += 1;
                }
                break;
            }
            case 2: {
                const auto v = c.u32();
                require(v.has_value() == (left >= 4), "u32 presence");
                if (v) {
                    require(*v == be(buf.subspan(pos, 4)), "u32 value");
                    pos += 4;
                }
                break;
            }
            case 3: {
                const auto v = c.u64();
                require(v.has_value() == (left >= 8), "u64 presence");
                if (v) {
                    require(*v == be(buf.subspan(pos, 8)), "u64 value");
                    pos += 8;
                }
                break;
            }
            case 4: {
                const auto v = c.arr32();
                require(v.has_value() == (left >= 32), "arr32 presence");
                if (v) {
                    require(std::equal(v->begin(), v->end(), buf.begin() + static_cast<std::ptrdiff_t>(pos)), "arr32 value");
                    pos += 32;
                }
                break;
            }
            default: break;
        }
        require(c.position() == pos, "position");
        require(c.at_end() == (pos == buf.size()), "at_end");
    }
    return 0;
}
