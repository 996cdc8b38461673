// PrekeyBundle::from_bytes on arbitrary bytes.
//
// Asserted: an input is accepted exactly when it is 1304 bytes long, and
// `to_bytes` of an accepted bundle gives the input back. Every accepted
// bundle is also verified, with its own X25519 key bytes as the publisher
// key, so that strict Ed25519 verification sees arbitrary key, R and S
// bytes; it must return a value.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/prekey.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto b = prekey::PrekeyBundle::from_bytes(in);
    require(b.has_value() == (size == prekey::bundle_len), "accepted exactly at 1304 bytes");
    if (!b) return 0;
    const Bytes out = b->to_bytes();
    require(std::ranges::equal(out, in), "round trip");
    (void)b->verify(b->x_pk, 0);
    return 0;
}
