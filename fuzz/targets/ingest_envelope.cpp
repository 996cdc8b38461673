// RecipientOffline::ingest on arbitrary envelope bytes.
//
// Input: one envelope. The recipient is fresh from the fixed root and
// sender identifier and holds the known prekey. Asserted: a refused
// envelope leaves the chain state and the prekey store as they were; an
// accepted one cannot be ingested a second time.
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/offline.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView envelope(data, size);
    offline::RecipientOffline rx(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    rx.store_prekey(quenzel_fuzz::known_prekey().prekey.clone());

    const auto state = rx.state();
    const auto prekeys = rx.export_prekeys();
    const auto r = rx.ingest(envelope);
    if (!r) {
        require(rx.state() == state && rx.export_prekeys() == prekeys, "refused envelope changed the recipient");
        return 0;
    }
    const auto state1 = rx.state();
    const auto prekeys1 = rx.export_prekeys();
    require(!rx.ingest(envelope).has_value(), "an envelope was ingested twice");
    require(rx.state() == state1 && rx.export_prekeys() == prekeys1, "refused repeat changed the recipient");
    return 0;
}
