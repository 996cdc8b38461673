// GroupSession::restore on arbitrary snapshot bytes.
//
// The snapshot form is canonical (senders and epochs strictly ascending,
// exact lengths), so asserted for every accepted input x: the restored
// session's snapshot is x, byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/group.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto s = group::GroupSession::restore(ByteView(data, size));
    if (!s) {
        require(s.error() == group::GroupError::Malformed(), "restore refuses only as Malformed");
        return 0;
    }
    const SecretBytes again = s->snapshot();
    require(std::equal(again.bytes().begin(), again.bytes().end(), data, data + size), "snapshot(restore(x)) == x");
    return 0;
}
