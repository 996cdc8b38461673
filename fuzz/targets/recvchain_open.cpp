// RecvChain::open on a sequence of chain messages.
//
// Input: mode (1 byte) || records (u16 length || chain message)*.
// Mode bit 0 clear: a chain fresh from the fixed root and sender identifier.
// Mode bit 0 set:   a chain restored from a saved state, then re-seeded with
//                   a fixed mixed secret.
// Every record is opened in turn on the same chain. Asserted per record:
//   - a refused message leaves chain key, next index and stored keys as
//     they were;
//   - an accepted message has the length of its plaintext plus 25 bytes,
//     moves the chain exactly as its index says (past next_index: next index
//     becomes index + 1 and the keys in between are stored; below it: one
//     stored key is used up), and opening it again is `Replay` with nothing
//     changed.
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "quenzel_core/sendchain.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

namespace {

sendchain::RecvChain make_chain(bool restored) {
    if (!restored) return sendchain::RecvChain::from_root(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    auto c = sendchain::RecvChain::from_state(quenzel_fuzz::saved_ck, quenzel_fuzz::saved_index);
    c.pcs_mix_in(quenzel_fuzz::mix_secret, quenzel_fuzz::mix_bundle_id);
    return c;
}

struct Snap {
    sendchain::ChainState state;
    std::size_t skipped;
    bool operator==(const Snap&) const = default;
};

Snap snap(const sendchain::RecvChain& c) { return {c.state(), c.skipped_count()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView in(data, size);
    auto chain = make_chain((in[0] & 1) != 0);
    for (ByteView msg : quenzel_fuzz::split_records(in.subspan(1))) {
        const Snap before = snap(chain);
        const auto r = chain.open(msg);
        if (!r) {
            require(snap(chain) == before, "refused chain message changed the chain");
            continue;
        }
        const auto parsed = sendchain::RecvChain::parse(msg);
        require(parsed.has_value(), "accepted chain message does not parse");
        require(r->size() + sendchain::header_len + crypto::tag_len == msg.size(), "plaintext length");
        const std::uint64_t i = parsed->index;
        const Snap after = snap(chain);
        if (i >= before.state.second) {
            require(after.state.second == i + 1, "next index after an accepted message");
            require(after.skipped == before.skipped + (i - before.state.second), "stored keys after a jump");
        } else {
            require(after.state == before.state, "an old message moved the chain");
            require(after.skipped + 1 == before.skipped, "an old message did not use up its key");
        }
        const auto again = chain.open(msg);
        require(!again && again.error() == sendchain::AsyncError::Replay, "second opening is not Replay");
        require(snap(chain) == after, "refused replay changed the chain");
    }
    return 0;
}
