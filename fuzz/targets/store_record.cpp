// The store's record parsers on arbitrary decrypted record bytes.
//
// The first input byte picks the parser (0: channel head, 1: store record,
// 2: outbox row, 3: group head, 4: a group sender row's part, 5: a held
// group message; others are ignored), the rest is the plaintext. Asserted
// for every accepted input: the record writes back to exactly the input; a
// head's receiving state, when the core imports it, exports to the same
// bytes; a sender part of the shape the store accepts, joined to an own part
// as a group is loaded, is refused by the session or comes back from it
// byte for byte; a held message is ordered by its header's sender, epoch
// and index.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "internal/group_state.hpp"
#include "internal/group_twins.hpp"
#include "internal/record.hpp"
#include "quenzel_core/group.hpp"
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
        case 3: {
            const auto g = rec::GroupHead::parse(b);
            if (g) require(std::ranges::equal(g->to_bytes().bytes(), b), "group head does not write back to its input");
            return 0;
        }
        case 4: {
            if (!rec::whole_sender_part(b)) return 0;
            // The own part of a fixed session (own id: the seeds' peer id).
            static const SecretBytes own = [] {
                const ByteArray<group::sender_key_randomness> r{};
                return group::internal::create_with(quenzel_fuzz::root, quenzel_fuzz::peer_id, 0, r).own_part();
            }();
            SecretBytes snap;
            snap.append(own.bytes());
            snap.append(ByteArray<4>{0, 0, 0, 1});
            snap.append(b);
            const auto s = group::GroupSession::restore(snap.bytes());
            if (!s) return 0;
            const auto ids = s->sender_ids();
            require(ids.size() == 1, "one sender part restored as another number of senders");
            const auto part = s->sender_part(ids[0]);
            require(part && std::ranges::equal(part->bytes(), b), "a sender part does not come back as it went in");
            return 0;
        }
        case 5: {
            const auto m = rec::held_meta(b);
            if (!m) return 0;
            std::uint32_t epoch = 0;
            std::uint64_t index = 0;
            for (std::size_t i = 65; i < 69; ++i) epoch = (epoch << 8) | b[i];
            for (std::size_t i = 69; i < 77; ++i) index = (index << 8) | b[i];
            require(std::ranges::equal(m->sender_id, b.subspan(33, 32)) && m->epoch == epoch && m->index == index,
                    "a held message is not ordered by its header");
            return 0;
        }
        default: return 0;
    }
}
