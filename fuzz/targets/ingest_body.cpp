// RecipientOffline::ingest past the outer layer: the fuzzer writes envelope
// bodies, the target seals them.
//
// Input: records (u16 length || seq (u64 big-endian) || envelope body)*.
// The envelope body is flag || [mix header] || chain message. Each body is
// padded and sealed under the envelope key of the fixed root and sender
// identifier with the nonce of its seq, as a sender would, and the envelope
// is ingested by one recipient that holds the known prekey, in input order.
// Asserted per record:
//   - a refused envelope leaves chain state and prekey store unchanged;
//   - the error names the right stage: `Malformed` only for an empty body,
//     a flag other than 0 and 1, a mixed body shorter than 1137 bytes, or an
//     envelope over the length limit; `UnknownPrekey` only for a mixed body
//     whose bundle identifier is not stored; a mixed body naming a stored
//     prekey whose chain message parses with an index below the recipient's
//     next index gives exactly `Chain(Replay)`, whether or not a skipped key
//     is stored for that index;
//   - an accepted mixed envelope consumes exactly its prekey, an accepted
//     plain one leaves the store alone; neither can be ingested again.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/pad.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

namespace {

Bytes seal_envelope(std::uint64_t seq, ByteView body) {
    static const SecretArray<32> env_key = offline::envelope_key(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    Bytes seq_be;
    quenzel_fuzz::append_u64_be(seq_be, seq);
    Bytes envelope = seq_be;
    crypto::seal_append(env_key.bytes(), offline::env_nonce(env_key.bytes(), seq), seq_be, *pad::pad(body), envelope);
    return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    offline::RecipientOffline rx(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    rx.store_prekey(quenzel_fuzz::known_prekey().prekey.clone());

    for (ByteView rec : quenzel_fuzz::split_records(ByteView(data, size))) {
        if (rec.size() < offline::seq_len) continue;
        const std::uint64_t seq = quenzel_fuzz::load_u64_be(rec.first<8>());
        const ByteView body = rec.subspan(offline::seq_len);
        const Bytes envelope = seal_envelope(seq, body);

        const bool too_long = envelope.size() > offline::max_envelope;
        const bool mixed = !body.empty() && body[0] == offline::flag_mixed;
        const bool mixed_ok = mixed && body.size() >= 1 + prekey::mix_header_len;
        prekey::PrekeyId named{};
        if (mixed_ok) std::copy_n(body.begin() + 1, named.size(), named.begin());

        const auto state = rx.state();
        bool stale = false;
        if (mixed_ok) {
            const auto parsed = sendchain::RecvChain::parse(body.subspan(1 + prekey::mix_header_len));
            stale = parsed && parsed->index < state.second;
        }
        const auto prekeys = rx.export_prekeys();
        const auto r = rx.ingest(envelope);
        if (!r) {
            require(rx.state() == state && rx.export_prekeys() == prekeys, "refused envelope changed the recipient");
            const bool malformed_expected =
                too_long || body.empty() || (body[0] != offline::flag_plain && !mixed) || (mixed && !mixed_ok);
            const auto kind = r.error().kind();
            require((kind == offline::OfflineError::Kind::Malformed) == malformed_expected, "Malformed stage");
            if (!too_long && stale && rx.has_prekey(named))
                require(r.error() == offline::OfflineError::Chain(sendchain::AsyncError::Replay), "stale mixed index");
            if (kind == offline::OfflineError::Kind::UnknownPrekey)
                require(mixed_ok && !rx.has_prekey(named), "UnknownPrekey for a stored prekey");
            if (kind == offline::OfflineError::Kind::Chain) require(!mixed || rx.has_prekey(named), "Chain stage");
            continue;
        }
        require(!too_long && !body.empty() && (body[0] == offline::flag_plain || mixed_ok), "accepted a bad body");
        require(!stale, "accepted a mixed envelope below the chain's next index");
        if (mixed_ok) {
            require(!rx.has_prekey(named) && rx.prekey_count() + 1 == prekeys.size(), "mixed ingest consumed");
        } else {
            require(rx.export_prekeys() == prekeys, "plain ingest changed the store");
        }
        const auto state1 = rx.state();
        const auto prekeys1 = rx.export_prekeys();
        require(!rx.ingest(envelope).has_value(), "an envelope was ingested twice");
        require(rx.state() == state1 && rx.export_prekeys() == prekeys1, "refused repeat changed the recipient");
    }
    return 0;
}
