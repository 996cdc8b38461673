// OneTimePrekey::from_bytes on arbitrary bytes.
//
// Asserted: an input is accepted exactly when it is 2456 bytes long, and
// `to_bytes` of an accepted prekey, and of its clone, gives the input back.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/prekey.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto p = prekey::OneTimePrekey::from_bytes(in);
    require(p.has_value() == (size == prekey::private_len), "accepted exactly at 2456 bytes");
    if (!p) return 0;
    require(std::ranges::equal(p->to_bytes().bytes(), in), "round trip");
    require(std::ranges::equal(p->clone().to_bytes().bytes(), in), "round trip of the clone");
    return 0;
}
