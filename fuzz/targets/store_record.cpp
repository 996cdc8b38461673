// The store's record parsers on arbitrary decrypted record bytes.
//
// The first input byte picks the parser (0: channel head, 1: store record,
// 2: outbox row; others are ignored), the rest is the plaintext. Asserted
// for every accepted input: the record writes back to exactly the input, and
// a head's receiving state, when the core imports it, exports to the same
// bytes.
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "internal/record.hpp"
#include "quenzel_core/sendchain.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;
namespace rec = quenzel_core::store::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView b(data + 1, size - 1);
    switch (data[0]) {
        case 0: {
            const auto h = rec::Head::parse(b);
            if (!h) return 0;
            const SecretBytes back = h->to_bytes();
            require(std::ranges::equal(back.bytes(), b), "head does not write back to its input");
            if (const auto rx = sendchain::RecvChain::import_state(h->receiving_state.bytes()))
                require(rx->export_state() == h->receiving_state, "receiving state does not round-trip");
            return 0;
        }
        case 1: {
            const auto r = rec::RootRecord::parse(b);
            if (r) require(std::ranges::equal(r->to_bytes(), b), "store record does not write back to its input");
            return 0;
        }
        case 2: {
            const auto o = rec::OutboxRow::parse(b);
            if (o)
                require(std::ranges::equal(rec::OutboxRow::encode(o->seq, o->delivered, o->envelope), b),
                        "outbox row does not write back to its input");
            return 0;
        }
        default: return 0;
    }
}
