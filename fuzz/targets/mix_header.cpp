// MixHeader::from_bytes on arbitrary bytes.
//
// Asserted: an input is accepted exactly when it is 1136 bytes long, and
// `to_bytes` of an accepted header gives the input back. Every accepted
// header is then run through `receiver_mix` with the known prekey (its
// bundle identifier set to the prekey's), which must give a secret: ML-KEM
// decapsulation of arbitrary ciphertext bytes and X25519 of arbitrary public
// key bytes never fail.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/prekey.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    auto h = prekey::MixHeader::from_bytes(in);
    require(h.has_value() == (size == prekey::mix_header_len), "accepted exactly at 1136 bytes");
    if (!h) return 0;
    require(std::ranges::equal(h->to_bytes(), in), "round trip");
    const bool same_id = h->bundle_id == quenzel_fuzz::known_prekey().prekey.id;
    require(prekey::receiver_mix(quenzel_fuzz::known_prekey().prekey, *h).has_value() == same_id, "receiver_mix refuses only a foreign id");
    h->bundle_id = quenzel_fuzz::known_prekey().prekey.id;
    require(prekey::receiver_mix(quenzel_fuzz::known_prekey().prekey, *h).has_value(), "receiver_mix on a matching header");
    return 0;
}
