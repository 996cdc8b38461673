// GroupSession::decrypt past the signature: the fuzzer writes message
// descriptions, the target builds the messages alice would send (sealed
// and signed with her keys) and hands them to one receiving member.
//
// Input: records (u16 length || description)*. Description:
//   0    1     flags: bit 0 epoch (0 or 1); bit 1 sign with another key;
//              bit 2 seal with another message key; bit 3 raw; bit 4
//              version byte 2; bit 5 another group id
//   1    8     index (u64 big-endian)
//   9    rest  the plaintext frame, any length
// Raw: the bytes after the flags are the message itself, unchanged (the
// seeds hold real messages, so their mutations start from valid ones).
// Asserted per record:
//   - a refused message leaves the session's snapshot byte-for-byte as it
//     was;
//   - a built message is refused by the first check it breaks, in the
//     documented order: a length outside 413..65,437 or not 157 + a multiple
//     of 256, version 2 or index 2^64 - 1 give `Malformed`; another group
//     `WrongGroup`; another signing key `BadSignature`; only then can the
//     chain or the frame refuse it;
//   - an accepted message was sealed with the right key, gives unpad(frame)
//     as content, and a second attempt is `Chain(Replay)` with nothing
//     changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "../group_fixtures.hpp"
#include "quenzel_core/pad.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;
namespace fx = quenzel_fuzz::group_fx;
using group::GroupError;

namespace {

Bytes snap(const group::GroupSession& s) {
    const SecretBytes b = s.snapshot();
    return Bytes(b.bytes().begin(), b.bytes().end());
}

ByteView text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)}; }

Bytes build(std::uint8_t flags, std::uint64_t index, ByteView frame) {
    const std::uint32_t epoch = flags & 1;
    Bytes m{static_cast<std::uint8_t>((flags & 0x10) ? 2 : 1)};
    const auto& gid = (flags & 0x20) ? fx::carol : fx::group_id;
    m.insert(m.end(), gid.begin(), gid.end());
    m.insert(m.end(), fx::alice.begin(), fx::alice.end());
    quenzel_fuzz::append_u32_be(m, epoch);
    quenzel_fuzz::append_u64_be(m, index);
    const Bytes header = m;
    const bool right_key = !(flags & 4) && index < fx::known_indexes;
    const ByteArray<32> mk = right_key ? fx::message_keys(epoch)[index] : quenzel_fuzz::filled<32>(0xEE);
    const auto key = crypto::hmac_sha256(mk, {text("quenzel/v1/group/enc")});
    const auto n = crypto::hmac_sha256(mk, {text("quenzel/v1/group/nonce")});
    ByteArray<12> nonce{};
    std::copy_n(n.bytes().begin(), 12, nonce.begin());
    crypto::seal_append(key.bytes(), nonce, header, frame, m);
    Bytes to_sign(text("quenzel/v1/group/sig").begin(), text("quenzel/v1/group/sig").end());
    to_sign.insert(to_sign.end(), m.begin(), m.end());
    const auto signer = identity::Identity::from_seed((flags & 2) ? quenzel_fuzz::filled<32>(0x99) : fx::signing_seed(epoch));
    const auto sig = signer.sign(to_sign);
    m.insert(m.end(), sig.begin(), sig.end());
    return m;
}

bool admitted(std::size_t n) { return n >= group::min_message && n <= group::max_message && (n - 157) % 256 == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes fresh = snap(fx::receiver());
    auto rx = *group::GroupSession::restore(fresh);

    for (ByteView rec : quenzel_fuzz::split_records(ByteView(data, size))) {
        if (rec.empty()) continue;
        const std::uint8_t flags = rec[0];
        const bool raw = flags & 8;
        if (!raw && rec.size() < 9) continue;
        const std::uint64_t index = raw ? 0 : quenzel_fuzz::load_u64_be(rec.subspan(1).first<8>());
        const ByteView frame = raw ? ByteView{} : rec.subspan(9);
        const Bytes message = raw ? Bytes(rec.begin() + 1, rec.end()) : build(flags, index, frame);

        const Bytes before = snap(rx);
        const auto r = rx.decrypt(message);
        if (!r) {
            require(snap(rx) == before, "a refused message changed the session");
            if (!raw) {
                const auto k = r.error().kind();
                using K = GroupError::Kind;
                const bool malformed = !admitted(message.size()) || (flags & 0x10) || index == UINT64_MAX;
                if (malformed) require(k == K::Malformed, "a length, version or index the format refuses");
                else if (flags & 0x20) require(k == K::WrongGroup, "another group");
                else if (flags & 2) require(k == K::BadSignature, "another signing key");
                else require(k == K::Chain || (k == K::Malformed && !pad::unpad(frame)), "refused after the signature");
            }
            continue;
        }
        if (!raw) {
            require(!(flags & 0x3E) && index < fx::known_indexes, "opened a message built wrong");
            const auto content = pad::unpad(frame);
            require(content && std::equal(content->begin(), content->end(), r->content.begin(), r->content.end()),
                    "content is the frame's");
        }
        require(r->sender_id == fx::alice || r->sender_id == fx::carol, "sender");
        const Bytes after = snap(rx);
        require(rx.decrypt(message) == std::unexpected(GroupError::Chain(group::AsyncError::Replay)), "opened twice");
        require(snap(rx) == after, "a replay changed the session");
    }
    return 0;
}
