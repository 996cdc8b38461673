// OfflineChannel::restore on arbitrary snapshot bytes.
//
// Asserted for every accepted input x: with c1 = restore(x) and
// s1 = c1.snapshot(), restore(s1) is present and its snapshot equals s1
// byte for byte (snapshot and restore are idempotent after the first pass:
// the first pass may drop expired prekeys, merge repeated prekey
// identifiers and normalise delivered marks). Also, s1 is no longer than x:
// the first pass only drops or merges.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/outbox.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

namespace {

std::optional<outbox::OfflineChannel> restore(ByteView b) {
    return outbox::OfflineChannel::restore(quenzel_fuzz::root, quenzel_fuzz::sender_id, quenzel_fuzz::peer_id,
                                           quenzel_fuzz::now, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto c1 = restore(ByteView(data, size));
    if (!c1) return 0;
    const SecretBytes s1 = c1->snapshot();
    require(s1.size() <= size, "snapshot of a restored channel grew");
    const auto c2 = restore(s1.bytes());
    require(c2.has_value(), "snapshot of a restored channel does not restore");
    require(c2->snapshot() == s1, "second snapshot differs from the first");
    return 0;
}
