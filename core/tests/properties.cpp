// properties: randomized property checks over quenzel_core.
//
// Each check is a named entry function that runs its property body through
// the runner layer (support/proptest.hpp) over a generator with fixed
// bounds. GoogleTest is the harness: the registry at the end hands it every
// check, in ascending name order, under the suite "properties", so
//   properties --gtest_filter='properties.offline_*'
// runs only the matching checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <source_location>
#include <string_view>
#include <tuple>
#include <vector>

#include "generators.hpp"
#include "group_support.hpp"
#include "internal/group_twins.hpp"
#include "proptest.hpp"
#include "quenzel_core/fingerprint.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/pad.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/sendchain.hpp"

namespace properties {

using proptest::CaseResult;
using proptest::unwrap;
using Bytes = std::vector<std::uint8_t>;
using namespace quenzel_core;

// Fixed clock for the checks. It is passed as the current time to restore and serves as the base
// for expiries an hour later.
constexpr std::uint64_t NOW = 1700000000;
// Builds a 32-byte array with every byte set to v, usable in constant expressions.
constexpr ByteArray<32> filled(std::uint8_t v) {
    ByteArray<32> a{};
    a.fill(v);
    return a;
}
constexpr ByteArray<32> ROOT = filled(0x11);
constexpr ByteArray<32> SENDER_ID = filled(0xA1);
constexpr ByteArray<32> PEER_ID = filled(0xB2);
// Keeps the root and the two identifiers distinct, so a check cannot pass because two roles share
// the same bytes.
static_assert(ROOT != SENDER_ID && SENDER_ID != PEER_ID && ROOT != PEER_ID);

// Named in each check's report and given to GoogleTest as the file of each registered test.
constexpr std::string_view SOURCE = "core/tests/properties.cpp";

// Where a check's name stands in this file.
struct Site {
    // The check's name as text, compared by the registry's sort assertion and used as the test
    // name.
    std::string_view name;
    // The place of the CHECK_SITE use; its line is handed to GoogleTest at registration.
    std::source_location at;
};
// Defines check_name_site from the stringified name and std::source_location::current(), which
// records the line where the macro is used.
#define CHECK_SITE(check_name) constexpr Site check_name##_site{#check_name, std::source_location::current()}

namespace gen = proptest::gen;

// ---- checks, in declaration order ----

CHECK_SITE(recvchain_open_never_panics);
// Feeds arbitrary bytes to a fresh receive chain. The result is discarded, so a case passes
// whenever open returns.
void recvchain_open_never_panics() {
    proptest::check("recvchain_open_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        auto rx = sendchain::RecvChain::from_root(ROOT, SENDER_ID);
                        (void)rx.open(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(offline_ingest_never_panics);
// The same for ingest on a fresh offline recipient, with longer inputs.
void offline_ingest_never_panics() {
    proptest::check("offline_ingest_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 4095)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        offline::RecipientOffline rx(ROOT, SENDER_ID);
                        (void)rx.ingest(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(prekey_bundle_parse_never_panics);
// Parsing arbitrary bytes as a bundle must return; nearly every input fails the exact-length
// check.
void prekey_bundle_parse_never_panics() {
    proptest::check("prekey_bundle_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)prekey::PrekeyBundle::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(mixheader_parse_never_panics);
// The same for MixHeader, whose parser also checks one exact length.
void mixheader_parse_never_panics() {
    proptest::check("mixheader_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 2047)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)prekey::MixHeader::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(manifest_parse_never_panics);
// The manifest parser, driven with shorter inputs than the other parsers.
void manifest_parse_never_panics() {
    proptest::check("manifest_parse_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 511)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)media::Manifest::from_bytes(bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(outbox_restore_never_panics);
// restore on arbitrary bytes, with the fixed root, identifiers and clock.
void outbox_restore_never_panics() {
    proptest::check("outbox_restore_never_panics", SOURCE, rc::gen::tuple(gen::bytes(0, 4095)), {"bytes"},
                    [](Bytes bytes) -> CaseResult {
                        (void)outbox::OfflineChannel::restore(ROOT, SENDER_ID, PEER_ID, NOW, bytes);
                        return std::nullopt;
                    });
}

CHECK_SITE(sendchain_in_order_roundtrip);
void sendchain_in_order_roundtrip() {
    // A send chain and a receive chain from the same root and sender id. Each message is sealed
    // and opened at once, so every open is at the next index and no key is skipped.
    proptest::check("sendchain_in_order_roundtrip", SOURCE, rc::gen::tuple(gen::byte_strings(0, 29, 0, 199)), {"msgs"},
                    [](std::vector<Bytes> msgs) -> CaseResult {
                        auto tx = sendchain::SendChain::from_root(ROOT, SENDER_ID);
                        auto rx = sendchain::RecvChain::from_root(ROOT, SENDER_ID);
                        for (const Bytes& m : msgs) {
                            const Bytes sealed = unwrap(tx.seal_next(m));
                            const Bytes opened = unwrap(rx.open(sealed));
                            // The opened bytes must equal a copy of the original message.
                            PROP_ASSERT_EQ(opened, Bytes(m));
                        }
                        return std::nullopt;
                    });
}

CHECK_SITE(offline_roundtrip);
void offline_roundtrip() {
    proptest::check("offline_roundtrip", SOURCE, rc::gen::tuple(gen::bytes(0, 999)), {"msg"}, [](Bytes msg) -> CaseResult {
        // Both ends are built from the same root and sender id, so a composed envelope must ingest
        // to the original message.
        offline::SenderOffline tx(ROOT, SENDER_ID);
        offline::RecipientOffline rx(ROOT, SENDER_ID);
        const Bytes env = unwrap(tx.compose(msg));
        const Bytes got = unwrap(rx.ingest(env));
        PROP_ASSERT_EQ(got, msg);
        return std::nullopt;
    });
}

CHECK_SITE(offline_replay_rejected);
void offline_replay_rejected() {
    proptest::check("offline_replay_rejected", SOURCE, rc::gen::tuple(gen::bytes(0, 299)), {"msg"}, [](Bytes msg) -> CaseResult {
        offline::SenderOffline tx(ROOT, SENDER_ID);
        offline::RecipientOffline rx(ROOT, SENDER_ID);
        const Bytes env = unwrap(tx.compose(msg));
        const Bytes got = unwrap(rx.ingest(env));
        PROP_ASSERT_EQ(got, msg);
        // A second ingest of the same envelope must give no message.
        PROP_ASSERT_MSG(!rx.ingest(env).has_value(), "replay must be rejected");
        return std::nullopt;
    });
}

CHECK_SITE(media_roundtrip);
void media_roundtrip() {
    proptest::check("media_roundtrip", SOURCE, rc::gen::tuple(gen::bytes(0, 4999)), {"data"}, [](Bytes data) -> CaseResult {
        // The media expires an hour after NOW.
        const auto enc = unwrap(media::encrypt_media(data, "image/png", NOW + 3600));
        const Bytes dec = unwrap(media::decrypt_media(enc.manifest, enc.chunks));
        PROP_ASSERT_EQ(dec, data);
        return std::nullopt;
    });
}

CHECK_SITE(media_tamper_detected);
void media_tamper_detected() {
    proptest::check("media_tamper_detected", SOURCE, rc::gen::tuple(gen::bytes(1, 1999), gen::integer<std::uint32_t>(0, 7)),
                    {"data", "bit"}, [](Bytes data, std::uint32_t bit) -> CaseResult {
                        auto enc = unwrap(media::encrypt_media(data, "image/png", NOW + 3600));
                        // Flips one bit, chosen by bit, in the first byte of the first chunk.
                        // Decryption must then fail.
                        enc.chunks[0][0] ^= static_cast<std::uint8_t>(1u << bit);
                        PROP_ASSERT(!media::decrypt_media(enc.manifest, enc.chunks).has_value(),
                                    "decrypt_media(&m, &chunks).is_err()");
                        return std::nullopt;
                    });
}

CHECK_SITE(outbox_snapshot_roundtrip);
void outbox_snapshot_roundtrip() {
    using Pending = std::vector<std::pair<std::uint64_t, Bytes>>;
    // Copies each pending entry into an owned byte string, so before and after are compared by
    // value rather than through views into two channels.
    auto collect = [](const outbox::OfflineChannel& ch) {
        Pending out;
        for (auto [seq, blob] : ch.pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
        return out;
    };
    proptest::check("outbox_snapshot_roundtrip", SOURCE, rc::gen::tuple(gen::byte_strings(0, 19, 0, 99)), {"msgs"},
                    [&](std::vector<Bytes> msgs) -> CaseResult {
                        outbox::OfflineChannel ch(ROOT, SENDER_ID, PEER_ID);
                        // The queue results are ignored: whatever ended up pending is what the
                        // snapshot must carry.
                        for (const Bytes& m : msgs) (void)ch.queue_envelope(m);
                        const Pending before = collect(ch);
                        const SecretBytes snap = ch.snapshot();
                        // The restored channel must list the same sequence numbers and blobs in
                        // the same order.
                        const auto restored = unwrap(outbox::OfflineChannel::restore(ROOT, SENDER_ID, PEER_ID, NOW, snap.bytes()));
                        const Pending after = collect(restored);
                        PROP_ASSERT_EQ(before, after);
                        return std::nullopt;
                    });
}

CHECK_SITE(prekey_bundle_sign_verify);
void prekey_bundle_sign_verify() {
    proptest::check("prekey_bundle_sign_verify", SOURCE,
                    rc::gen::tuple(gen::integer<std::uint64_t>(), gen::integer<std::uint16_t>()), {"seed", "idx"},
                    [](std::uint64_t seed, std::uint16_t idx) -> CaseResult {
                        (void)seed;  // drawn and reported, not used by the body
                        const auto id = identity::Identity::generate();
                        const auto [prekey, bundle] = prekey::OneTimePrekey::generate(id, NOW + 3600);
                        // A fresh bundle must verify at NOW, an hour before its expiry.
                        PROP_ASSERT(bundle.verify(id.public_key(), NOW), "bundle.verify(&id.public_key(), NOW)");
                        Bytes bytes = bundle.to_bytes();
                        // Flips the lowest bit of one byte, chosen as idx modulo the encoding
                        // length.
                        bytes[idx % bytes.size()] ^= 0x01;
                        // If the changed bytes still parse, verification must fail. A flip in the
                        // id, keys or expiry changes the signed message, and a flip in the
                        // signature changes the signature.
                        if (const auto b = prekey::PrekeyBundle::from_bytes(bytes)) {
                            PROP_ASSERT(!b->verify(id.public_key(), NOW), "!b.verify(&id.public_key(), NOW)");
                        }
                        return std::nullopt;
                    });
}


// ---- group and safety-number checks ----

constexpr ByteArray<32> GROUP_ID = filled(0x6A);
// A third identifier, for checks that need a member outside the first pair.
constexpr ByteArray<32> THIRD_ID = filled(0xC3);

namespace group_checks {

using group::AddOutcome;
using group::GroupError;
using group::GroupSession;
namespace gs = quenzel_test::group_support;

// A member whose sender key comes from `salt` (so tests can sign as it).
GroupSession member(const ByteArray<32>& id, std::uint8_t salt) {
    // The session is built from gs::randomness(salt), the same bytes that seed_of reads for the
    // signing seed.
    return group::internal::create_with(GROUP_ID, id, 0, gs::randomness(salt));
}

ByteArray<32> seed_of(std::uint8_t salt) {
    // Bytes 32 to 63 of that randomness. The checks use them as a member's signing seed when they
    // build messages by hand.
    const auto r = gs::randomness(salt);
    ByteArray<32> s{};
    std::copy_n(r.begin() + 32, 32, s.begin());
    return s;
}

Bytes record(const GroupSession& s) {
    // The distribution record's bytes, copied into a plain vector.
    const group::Record r = unwrap(s.distribution());
    return Bytes(r.bytes().begin(), r.bytes().end());
}

Bytes snapshot(const GroupSession& s) {
    // Copies the secret snapshot into a plain vector, so sessions can be compared with ==.
    const SecretBytes b = s.snapshot();
    return Bytes(b.bytes().begin(), b.bytes().end());
}

// A permutation of 0..n-1 drawn from `seed` (the identity for seed 0, so
// shrinking moves toward in-order delivery).
std::vector<std::size_t> order_of(std::size_t n, std::uint64_t seed) {
    std::vector<std::size_t> p(n);
    std::iota(p.begin(), p.end(), std::size_t{0});
    // The standard does not fix std::shuffle's result for a given engine, so a reported seed may
    // give a different order under another standard library.
    if (seed != 0) std::shuffle(p.begin(), p.end(), std::mt19937_64(seed));
    return p;
}

// The kinds of refusal a changed message may get, by the check order.
bool header_or_signature_refusal(const GroupError& e) {
    using K = GroupError::Kind;
    // group_no_forgery asserts that a changed message is refused with one of these kinds, not with
    // a chain error.
    return e.kind() == K::BadSignature || e.kind() == K::Malformed || e.kind() == K::WrongGroup ||
           e.kind() == K::UnknownSender || e.kind() == K::UnknownEpoch;
}

}  // namespace group_checks

CHECK_SITE(group_members_open_each_once);
// a seals every message, and b holds a's record from the start. c adds a fresh record of a's just
// before message join is sealed, or after the last message when join is at least the count.
// Example: with three messages and join 1, c opens messages 1 and 2 once each, and message 0 gives
// Replay.
void group_members_open_each_once() {
    using namespace group_checks;
    proptest::check(
        "group_members_open_each_once", SOURCE,
        rc::gen::tuple(gen::byte_strings(0, 29, 0, 199), gen::integer<std::uint64_t>(), gen::integer<std::uint32_t>(0, 29)),
        {"msgs", "order", "join"}, [](std::vector<Bytes> msgs, std::uint64_t order, std::uint32_t join) -> CaseResult {
            auto a = member(SENDER_ID, 1);
            auto b = member(PEER_ID, 2);
            auto c = member(THIRD_ID, 3);
            PROP_ASSERT(unwrap(b.add(record(a), SENDER_ID)) == AddOutcome::Added, "b.add(a's record) == Added");
            std::vector<Bytes> sealed;
            // The loop runs one step past the last message, so a join at or beyond the count still
            // adds c.
            for (std::size_t i = 0; i <= msgs.size(); ++i) {
                if (i == join || (i == msgs.size() && join >= msgs.size()))
                    PROP_ASSERT(unwrap(c.add(record(a), SENDER_ID)) == AddOutcome::Added, "c.add(a's record) == Added");
                if (i < msgs.size()) sealed.push_back(unwrap(a.encrypt(msgs[i])));
            }
            const auto replay = std::unexpected(GroupError::Chain(group::AsyncError::Replay));
            for (std::size_t i : order_of(msgs.size(), order)) {
                const auto got = unwrap(b.decrypt(sealed[i]));
                PROP_ASSERT_EQ(got.content, msgs[i]);
                PROP_ASSERT_EQ(got.index, std::uint64_t{i});
                // A second decrypt of the same message must be Replay, even after later indices
                // have been opened in the shuffled order.
                PROP_ASSERT(b.decrypt(sealed[i]) == replay, "b opens a message only once");
                if (i < join) {
                    PROP_ASSERT(c.decrypt(sealed[i]) == replay, "c cannot open a message from before its record");
                } else {
                    // Messages from join onward open for c with their original content.
                    PROP_ASSERT_EQ(unwrap(c.decrypt(sealed[i])).content, msgs[i]);
                    PROP_ASSERT(c.decrypt(sealed[i]) == replay, "c opens a message only once");
                }
            }
            return std::nullopt;
        });
}

CHECK_SITE(group_no_forgery);
// Flips one bit anywhere in a genuine message. Then builds a message whose AEAD part is valid but
// which is signed with b's seed instead of a's. Finally checks that the untouched message still
// opens.
void group_no_forgery() {
    using namespace group_checks;
    proptest::check(
        "group_no_forgery", SOURCE,
        rc::gen::tuple(gen::bytes(0, 299), gen::integer<std::uint32_t>(), gen::integer<std::uint32_t>(0, 7)),
        {"msg", "pos", "bit"}, [](Bytes msg, std::uint32_t pos, std::uint32_t bit) -> CaseResult {
            auto a = member(SENDER_ID, 1);
            auto b = member(PEER_ID, 2);
            const Bytes rec = record(a);
            PROP_ASSERT(unwrap(b.add(rec, SENDER_ID)) == AddOutcome::Added, "b.add(a's record) == Added");
            const Bytes genuine = unwrap(a.encrypt(msg));

            // Any change to the message.
            Bytes changed = genuine;
            // pos is taken modulo the message length, so any drawn value names a byte.
            changed[pos % changed.size()] ^= static_cast<std::uint8_t>(1u << bit);
            const auto r = b.decrypt(changed);
            PROP_ASSERT(!r.has_value(), "a changed message gives no content");
            PROP_ASSERT_MSG(header_or_signature_refusal(r.error()), "a changed message refused with " + to_string(r.error()));

            // b holds a's chain key, so it can seal a message that
            // authenticates under the AEAD; it cannot sign as a.
            const auto f = gs::read_record(rec);
            gs::HandMessage forged;
            forged.group_id = GROUP_ID;
            forged.sender_id = SENDER_ID;
            forged.epoch = f.epoch;
            forged.index = f.index;
            Bytes other = msg;
            // The extra byte makes the forged content differ from msg.
            other.push_back(static_cast<std::uint8_t>(pos));
            forged.frame = unwrap(pad::pad(other));
            forged.message_key = gs::message_key(f.ck, 1);
            forged.signing_seed = seed_of(2);  // b's own signing key
            // The refusal must be BadSignature exactly, not another kind.
            PROP_ASSERT(b.decrypt(gs::build(forged)) == std::unexpected(GroupError::BadSignature()),
                        "a message re-signed by another key is BadSignature");

            // The refusals above must not use up the index, so the genuine message still opens
            // with its content.
            PROP_ASSERT_EQ(unwrap(b.decrypt(genuine)).content, msg);
            return std::nullopt;
        });
}

CHECK_SITE(group_removed_member_locked_out);
// All three members exchange records, then a and b remove x and swap new records. x holds only the
// old ones, so its decrypts of their later messages give UnknownEpoch. a, having removed x,
// refuses x's messages as UnknownSender.
void group_removed_member_locked_out() {
    using namespace group_checks;
    proptest::check(
        "group_removed_member_locked_out", SOURCE, rc::gen::tuple(gen::byte_strings(1, 9, 0, 99)), {"msgs"},
        [](std::vector<Bytes> msgs) -> CaseResult {
            auto a = member(SENDER_ID, 1);
            auto b = member(PEER_ID, 2);
            auto x = member(THIRD_ID, 3);
            // Every ordered pair of distinct members, six adds in all.
            const std::array<std::pair<GroupSession*, ByteArray<32>>, 3> all{{{&a, SENDER_ID}, {&b, PEER_ID}, {&x, THIRD_ID}}};
            for (const auto& [to, to_id] : all)
                for (const auto& [from, from_id] : all)
                    if (to != from) PROP_ASSERT(unwrap(to->add(record(*from), from_id)) == AddOutcome::Added, "add");
            const Bytes before = unwrap(x.encrypt(msgs[0]));
            // Before the removal, a reads x's message.
            PROP_ASSERT_EQ(unwrap(a.decrypt(before)).content, msgs[0]);

            // Every remaining member removes x and hands the others its new key.
            const group::Record ra = unwrap(a.remove(THIRD_ID));
            // remove returns a fresh record, which the other remaining member must add to read
            // later messages.
            const group::Record rb = unwrap(b.remove(THIRD_ID));
            PROP_ASSERT(unwrap(a.add(rb.bytes(), PEER_ID)) == AddOutcome::Added, "a.add(b's new record)");
            PROP_ASSERT(unwrap(b.add(ra.bytes(), SENDER_ID)) == AddOutcome::Added, "b.add(a's new record)");

            const auto locked = std::unexpected(GroupError::UnknownEpoch());
            for (const Bytes& m : msgs) {
                const Bytes from_a = unwrap(a.encrypt(m));
                const Bytes from_b = unwrap(b.encrypt(m));
                PROP_ASSERT_EQ(unwrap(b.decrypt(from_a)).content, m);
                PROP_ASSERT_EQ(unwrap(a.decrypt(from_b)).content, m);
                PROP_ASSERT(x.decrypt(from_a) == locked, "x.decrypt(a's message) == UnknownEpoch");
                PROP_ASSERT(x.decrypt(from_b) == locked, "x.decrypt(b's message) == UnknownEpoch");
            }
            PROP_ASSERT(a.decrypt(unwrap(x.encrypt(msgs[0]))) == std::unexpected(GroupError::UnknownSender()),
                        "a no longer reads x");
            return std::nullopt;
        });
}

CHECK_SITE(group_refusal_changes_nothing);
// Every refused input must leave b's snapshot exactly as it was. b has opened message 2 of four,
// so its state includes stored keys for 0 and 1.
void group_refusal_changes_nothing() {
    using namespace group_checks;
    proptest::check(
        "group_refusal_changes_nothing", SOURCE,
        rc::gen::tuple(gen::bytes(0, 599), gen::integer<std::uint32_t>(), gen::integer<std::uint32_t>(0, 7),
                       gen::integer<std::uint32_t>(0, 2100)),
        {"bytes", "pos", "bit", "index"},
        [](Bytes bytes, std::uint32_t pos, std::uint32_t bit, std::uint32_t index) -> CaseResult {
            auto a = member(SENDER_ID, 1);
            auto b = member(PEER_ID, 2);
            const Bytes rec = record(a);
            PROP_ASSERT(unwrap(b.add(rec, SENDER_ID)) == AddOutcome::Added, "b.add(a's record) == Added");
            std::vector<Bytes> sealed;
            for (int i = 0; i < 4; ++i) sealed.push_back(unwrap(a.encrypt(bytes)));
            (void)unwrap(b.decrypt(sealed[2]));  // keys 0 and 1 stored
            const Bytes before = snapshot(b);

            const auto f = gs::read_record(rec);
            // Builds a message at index i from a's group and id, signed with seed_of(1) as a
            // signs. Its message key is key_steps chain steps from the record's chain key.
            const auto hand = [&](std::uint64_t i, Bytes frame, std::uint64_t key_steps) {
                gs::HandMessage m;
                m.group_id = GROUP_ID;
                m.sender_id = SENDER_ID;
                m.index = i;
                m.frame = std::move(frame);
                m.message_key = gs::message_key(f.ck, key_steps);
                m.signing_seed = seed_of(1);
                return gs::build(m);
            };
            Bytes changed = sealed[3];
            changed[pos % changed.size()] ^= static_cast<std::uint8_t>(1u << bit);
            // 256 bytes of 0xFF, whose length field claims more content than the frame holds, so
            // unpad refuses it.
            Bytes bad_frame(256, 0xFF);  // claims more than it holds
            // The unpad case uses index + 1 steps, and the wrong-key cases take one step more.
            // index % 2 picks stored index 0 or 1.
            const std::vector<std::pair<const char*, Bytes>> messages{
                {"arbitrary bytes", bytes},
                {"a changed message", changed},
                {"a replay", sealed[2]},
                {"sealed under another key", hand(index, unwrap(pad::pad(bytes)), std::uint64_t{index} + 2)},
                {"a stored index sealed under another key", hand(index % 2, unwrap(pad::pad(bytes)), index % 2 + 2)},
                {"a frame that does not unpad", hand(index, bad_frame, std::uint64_t{index} + 1)},
            };
            for (const auto& [what, m] : messages) {
                // Inputs that happen to be accepted are skipped.
                if (b.decrypt(m)) continue;  // only refusals are judged here
                PROP_ASSERT_MSG(snapshot(b) == before, std::string(what) + " refused, and the session changed");
            }
            Bytes changed_record = rec;
            changed_record[pos % changed_record.size()] ^= static_cast<std::uint8_t>(1u << bit);
            // Arbitrary bytes and a record with one flipped bit. Only an add reported as Added may
            // change the session.
            for (const Bytes* r : {&bytes, &changed_record}) {
                const auto got = b.add(*r, SENDER_ID);
                if (got && *got == AddOutcome::Added) continue;
                PROP_ASSERT_MSG(snapshot(b) == before, "a refused or repeated record changed the session");
            }
            const Bytes sender_before = snapshot(a);
            // One to seven bytes over the limit must be TooLarge.
            PROP_ASSERT(a.encrypt(Bytes(group::max_content + 1 + (pos % 7), 1)) == std::unexpected(GroupError::TooLarge()),
                        "encrypt of too much is TooLarge");
            // The refused encrypt must not advance a's chain.
            PROP_ASSERT_MSG(snapshot(a) == sender_before, "a refused encrypt changed the session");
            return std::nullopt;
        });
}

CHECK_SITE(group_snapshot_roundtrip);
// Messages picked by first reach b before the snapshot. b and its restored copy b2 then receive
// all messages in one order and must agree on each content and each refusal, ending with equal
// snapshots. a's restored copy must then seal the same bytes as a.
void group_snapshot_roundtrip() {
    using namespace group_checks;
    proptest::check(
        "group_snapshot_roundtrip", SOURCE,
        rc::gen::tuple(gen::byte_strings(0, 19, 0, 99), gen::integer<std::uint64_t>(), gen::integer<std::uint32_t>()),
        {"msgs", "order", "first"}, [](std::vector<Bytes> msgs, std::uint64_t order, std::uint32_t first) -> CaseResult {
            auto a = member(SENDER_ID, 1);
            auto b = member(PEER_ID, 2);
            PROP_ASSERT(unwrap(b.add(record(a), SENDER_ID)) == AddOutcome::Added, "b.add(a's record) == Added");
            std::vector<Bytes> sealed;
            for (const Bytes& m : msgs) sealed.push_back(unwrap(a.encrypt(m)));
            const auto perm = order_of(sealed.size(), order);
            // Messages whose bit is set in `first` arrive before the snapshot,
            // leaving stored keys behind.
            for (std::size_t i : perm)
                if (i < 32 && ((first >> i) & 1)) (void)unwrap(b.decrypt(sealed[i]));

            const Bytes snap = snapshot(b);
            auto b2 = unwrap(GroupSession::restore(snap));
            // Restoring and then taking a snapshot must reproduce the snapshot exactly.
            PROP_ASSERT(snapshot(b2) == snap, "snapshot(restore(s)) == s");
            for (std::size_t i : perm) {
                const auto x = b.decrypt(sealed[i]);
                const auto y = b2.decrypt(sealed[i]);
                PROP_ASSERT(x.has_value() == y.has_value(), "both open, or both refuse");
                if (x) {
                    PROP_ASSERT_EQ(y->content, x->content);
                } else {
                    PROP_ASSERT_MSG(x.error() == y.error(), "refused as " + to_string(x.error()) + " and " + to_string(y.error()));
                }
            }
            PROP_ASSERT(snapshot(b2) == snapshot(b), "the same session after the same messages");

            auto a2 = unwrap(GroupSession::restore(snapshot(a)));
            // Equal states sealing equal content must give identical bytes, so encrypt's output
            // may depend only on the state and the content.
            PROP_ASSERT_EQ(unwrap(a2.encrypt(msgs.empty() ? Bytes{} : msgs[0])), unwrap(a.encrypt(msgs.empty() ? Bytes{} : msgs[0])));
            return std::nullopt;
        });
}

CHECK_SITE(fingerprint_both_sides_agree);
// 128 random bytes form the local key, local id, remote key and remote id, 32 bytes each.
void fingerprint_both_sides_agree() {
    proptest::check(
        "fingerprint_both_sides_agree", SOURCE,
        rc::gen::tuple(gen::bytes(128, 128), gen::integer<std::uint32_t>(0, 127), gen::integer<std::uint32_t>(0, 7)),
        {"keys", "pos", "bit"}, [](Bytes keys, std::uint32_t pos, std::uint32_t bit) -> CaseResult {
            using K = std::span<const std::uint8_t, 32>;
            const auto part = [](const Bytes& k, std::size_t i) { return K(k.data() + 32 * i, 32); };
            // local key, local id, remote key, remote id
            const auto number = [&](const Bytes& k) { return fingerprint::safety_number(part(k, 0), part(k, 1), part(k, 2), part(k, 3)); };
            // The other side's view, with local and remote swapped.
            const auto mirrored = [&](const Bytes& k) { return fingerprint::safety_number(part(k, 2), part(k, 3), part(k, 0), part(k, 1)); };
            const auto n = number(keys);
            PROP_ASSERT(n == mirrored(keys), "both sides compute the same digits");
            PROP_ASSERT(std::all_of(n.digits().begin(), n.digits().end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                            n.digits().size() == 60,
                        "60 decimal digits");
            Bytes changed = keys;
            // pos ranges over all 128 bytes, so the flip can hit any of the four parts.
            changed[pos] ^= static_cast<std::uint8_t>(1u << bit);
            PROP_ASSERT(!(number(changed) == n), "a changed key or identifier changes the digits");

            const auto mine = fingerprint::scannable(part(keys, 0), part(keys, 1), part(keys, 2), part(keys, 3));
            const auto theirs = fingerprint::scannable(part(keys, 2), part(keys, 3), part(keys, 0), part(keys, 1));
            const auto theirs_changed = fingerprint::scannable(part(changed, 2), part(changed, 3), part(changed, 0), part(changed, 1));
            PROP_ASSERT(fingerprint::compare_scanned(mine, theirs), "the other side's code is accepted");
            // Our own code shown back to us is refused, unless both parties
            // are one (the same key and identifier on both sides).
            const bool one_party = std::equal(keys.begin(), keys.begin() + 64, keys.begin() + 64);
            PROP_ASSERT(one_party || !fingerprint::compare_scanned(mine, mine), "our own code is not accepted");
            PROP_ASSERT(!fingerprint::compare_scanned(mine, theirs_changed), "a code from changed keys is not accepted");
            return std::nullopt;
        });
}

// ---- registry ----

struct Descriptor {
    // The check's Site, supplying its name and line.
    const Site* site;
    // The function that runs the whole check.
    void (*entry)();
};

// Ascending name order.
#define DESCRIPTOR(check_name) Descriptor{&check_name##_site, &check_name}
// Must stay in ascending name order; the static assertion in main stops the build otherwise.
constexpr std::array registry{
    DESCRIPTOR(fingerprint_both_sides_agree),
    DESCRIPTOR(group_members_open_each_once),
    DESCRIPTOR(group_no_forgery),
    DESCRIPTOR(group_refusal_changes_nothing),
    DESCRIPTOR(group_removed_member_locked_out),
    DESCRIPTOR(group_snapshot_roundtrip),
    DESCRIPTOR(manifest_parse_never_panics),
    DESCRIPTOR(media_roundtrip),
    DESCRIPTOR(media_tamper_detected),
    DESCRIPTOR(mixheader_parse_never_panics),
    DESCRIPTOR(offline_ingest_never_panics),
    DESCRIPTOR(offline_replay_rejected),
    DESCRIPTOR(offline_roundtrip),
    DESCRIPTOR(outbox_restore_never_panics),
    DESCRIPTOR(outbox_snapshot_roundtrip),
    DESCRIPTOR(prekey_bundle_parse_never_panics),
    DESCRIPTOR(prekey_bundle_sign_verify),
    DESCRIPTOR(recvchain_open_never_panics),
    DESCRIPTOR(sendchain_in_order_roundtrip),
};
// Adding or removing a check means changing both this count and the list.
static_assert(registry.size() == 19);


// GoogleTest fixture that runs one check. A proptest::CheckFailure becomes a test failure carrying
// its message, and other exceptions are left to GoogleTest.
class Check : public ::testing::Test {
public:
    explicit Check(void (*entry)()) : entry_(entry) {}
    void TestBody() override {
        try {
            entry_();
        } catch (const proptest::CheckFailure& f) {
            GTEST_FAIL() << f.what();
        }
    }

private:
    void (*entry_)();
};

void main() {
    // Checked at compile time, because registry and the site names are constant expressions.
    static_assert(std::is_sorted(registry.begin(), registry.end(),
                                 [](const Descriptor& a, const Descriptor& b) { return a.site->name < b.site->name; }));
    // Each check is registered under the suite properties, with SOURCE as the file and the
    // CHECK_SITE line as the line. The factory makes a new Check for each run.
    for (const Descriptor& d : registry) {
        const std::string name(d.site->name);
        ::testing::RegisterTest("properties", name.c_str(), nullptr, nullptr, SOURCE.data(),
                                static_cast<int>(d.site->at.line()), [entry = d.entry]() -> ::testing::Test* { return new Check(entry); });
    }
}

}  // namespace properties

// InitGoogleTest runs first, so flags such as --gtest_filter are taken from argv before the checks
// run. A bad setting exits with status 2 before any registration.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Settings are read once up front so that a bad one stops the run with
    // its message instead of failing every check.
    try {
        (void)proptest::contextualize(proptest::default_settings());
    } catch (const proptest::SettingError& e) {
        std::fprintf(stderr, "properties: %s\n", e.what());
        return 2;
    }
    // Registration must come before RUN_ALL_TESTS, which runs only the tests registered so far.
    properties::main();
    return RUN_ALL_TESTS();
}
