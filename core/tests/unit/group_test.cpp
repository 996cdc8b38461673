/*
 * Exercises GroupSession, the sender-key group: distribution records, add, encrypt and decrypt,
 * rotate and remove, and snapshot and restore. Sessions are made deterministically with
 * create_with and randomness(salt). alice_hand rebuilds alice's chain key and signing seed from
 * the same randomness(1), so hand-built messages can be changed one field at a time. The
 * check-order tests are tables in which each case is valid except for one field. After every
 * refusal the session's snapshot must be byte-identical to the one taken before the call.
 * SnapBuilder writes the snapshot layout field by field, so restore can be fed edited inputs.
 */
#include "quenzel_core/group.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "group_support.hpp"
#include "internal/ed25519_point.hpp"
#include "internal/group_twins.hpp"
#include "quenzel_core/pad.hpp"
#include "vectors.hpp"

using namespace quenzel_core;
using group::AddOutcome;
using group::AsyncError;
using group::GroupError;
using group::GroupSession;
using quenzel_test::group_support::HandMessage;
using quenzel_test::group_support::id32;
using quenzel_test::group_support::randomness;
using quenzel_test::group_support::RecordFields;
namespace gs = quenzel_test::group_support;

namespace {

// Fixed 32-byte ids: one group and three members. Bob is the receiving session in most tests.
const ByteArray<32> gid = id32(0x10);
const ByteArray<32> alice = id32(0x40);
const ByteArray<32> bob = id32(0x60);
const ByteArray<32> carol = id32(0x90);

// The same salt always yields the same session, which lets separate calls rebuild the same member.
// The epoch defaults to 0.
GroupSession member(const ByteArray<32>& id, std::uint8_t salt, std::uint32_t epoch = 0) {
    return group::internal::create_with(gid, id, epoch, randomness(salt));
}

// An empty record here follows a failed EXPECT (for example an Exhausted session), so a refusal
// shows up as a test failure instead of a crash.
Bytes record_of(const GroupSession& s) {
    const auto r = s.distribution();
    EXPECT_TRUE(r.has_value());
    return r ? Bytes(r->bytes().begin(), r->bytes().end()) : Bytes{};
}

Bytes encrypt(GroupSession& s, ByteView content) {
    auto m = s.encrypt(content);
    EXPECT_TRUE(m.has_value());
    return m ? *m : Bytes{};
}

// Snapshot bytes as a plain vector. The tests compare these before and after a call to see whether
// any state changed.
Bytes snap(const GroupSession& s) {
    const auto b = s.snapshot();
    return Bytes(b.bytes().begin(), b.bytes().end());
}

// A view over the string's own characters with no copy. Callers pass literals, which outlive the
// view.
ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The signing seed create_with(randomness(salt)) gives a member.
ByteArray<32> seed_of(std::uint8_t salt) {
    // randomness(salt) is read as two halves: bytes 0..31 are the chain key (see alice_hand) and
    // bytes 32..63 are this signing seed.
    const auto r = randomness(salt);
    ByteArray<32> s{};
    std::copy_n(r.begin() + 32, 32, s.begin());
    return s;
}

// A hand message from alice (randomness(1)) to a holder of her record at
// index `start`, epoch 0: valid in every field unless the caller changes one.
HandMessage alice_hand(std::uint64_t index, ByteView content, std::uint64_t start = 0) {
    HandMessage m;
    m.group_id = gid;
    m.sender_id = alice;
    m.epoch = 0;
    m.index = index;
    // The content is padded into a frame the same way encrypt would; the result is dereferenced
    // because these contents always fit.
    m.frame = *pad::pad(content);
    ByteArray<32> ck{};
    const auto r = randomness(1);
    std::copy_n(r.begin(), 32, ck.begin());
    // The record hands out the chain key at index start, so the key for index i is i - start + 1
    // steps along. For start = index = 2^64-2 that is 1 step; for start 0 and index 2000 it is
    // 2001 steps.
    m.message_key = gs::message_key(ck, index - start + 1);
    m.signing_seed = seed_of(1);
    return m;
}

// Encodings of points for the strict-decoding cases.
ByteArray<32> neutral_point() {
    // Little-endian y = 1, the neutral point.
    ByteArray<32> p{};
    p[0] = 1;
    return p;
}
ByteArray<32> base_point() {
    // The standard Ed25519 base point encoding: 0x58 then thirty-one 0x66 bytes.
    ByteArray<32> p{};
    std::fill(p.begin(), p.end(), 0x66);
    p[0] = 0x58;
    return p;
}
// The encoding ff..ff 7f with low byte `low`: y = p + (low - 0xed), so
// unreduced for low >= 0xed (y + p written for a small y) and y = p - 1 = -1
// for low = 0xec.
ByteArray<32> near_p(std::uint8_t low) {
    // p = 2^255 - 19 is encoded as ed ff .. ff 7f, so the low byte alone moves y around p.
    ByteArray<32> p{};
    std::fill(p.begin(), p.end(), 0xff);
    p[31] = 0x7f;
    p[0] = low;
    return p;
}
// The first y from 2 up (a small integer) that encodes a curve point; the
// points of small order have y = 0, 1, p - 1 or y of full size, so it has
// large order.
ByteArray<32> small_y_point(std::uint8_t& y_out) {
    // libsodium's add refuses inputs that do not decode, so a zero return means p is a point. The
    // bound keeps 0xed + y within a byte: y = 18 gives 0xff, which is what lets callers write the
    // same y unreduced with near_p.
    for (std::uint8_t y = 2; y < 19; ++y) {
        ByteArray<32> p{};
        p[0] = y;
        ByteArray<32> r{};
        if (crypto_core_ed25519_add(r.data(), p.data(), p.data()) == 0) {
            y_out = y;
            return p;
        }
    }
    ADD_FAILURE() << "no point with 2 <= y < 19";
    return {};
}
// A y with no point: the encoding libsodium refuses to decode.
ByteArray<32> not_a_point() {
    // y runs 2..255 and stops when the byte wraps to 0; the first encoding that add refuses is
    // returned.
    for (std::uint8_t y = 2; y != 0; ++y) {
        ByteArray<32> p{};
        p[0] = y;
        ByteArray<32> r{};
        if (crypto_core_ed25519_add(r.data(), p.data(), p.data()) != 0) return p;
    }
    ADD_FAILURE() << "every small y decodes";
    return {};
}

}  // namespace

// ---- fixed vectors, computed apart from the library ----

TEST(GroupVectors, RecordsAndMessagesByteForByte) {
    // Rebuilds the session from the file's group id, self id, epoch and 64 bytes of randomness,
    // then checks the signing key and the first record. Each of the three messages must encrypt
    // byte for byte and open at bob with its content and index. The second record must reflect the
    // index after those sends.
    const auto doc = quenzel_test::load_json("group_vectors.json");
    const auto& g = doc.at("group");
    const auto group_id = quenzel_test::unhex(g.at("group_id").get<std::string>());
    const auto self_id = quenzel_test::unhex(g.at("self_id").get<std::string>());
    const auto rnd = quenzel_test::unhex(g.at("randomness").get<std::string>());
    ASSERT_EQ(group_id.size(), 32u);
    ASSERT_EQ(self_id.size(), 32u);
    ASSERT_EQ(rnd.size(), 64u);
    auto s = group::internal::create_with(std::span<const std::uint8_t, 32>(group_id.data(), 32),
                                          std::span<const std::uint8_t, 32>(self_id.data(), 32),
                                          g.at("epoch").get<std::uint32_t>(), std::span<const std::uint8_t, 64>(rnd.data(), 64));
    const auto pk = quenzel_test::unhex(g.at("signing_public_key").get<std::string>());
    EXPECT_TRUE(std::equal(pk.begin(), pk.end(), s.signing_key().begin()));

    const auto& records = g.at("records");
    const auto& messages = g.at("messages");
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(quenzel_test::hex(record_of(s)), records[0].at("record").get<std::string>());

    auto reader = member(bob, 7);
    // The second argument is the id of the channel the record came over, and here it must be the
    // sender's own id.
    ASSERT_EQ(reader.add(quenzel_test::unhex(records[0].at("record").get<std::string>()), std::span<const std::uint8_t, 32>(self_id.data(), 32)),
              AddOutcome::Added);
    for (const auto& m : messages) {
        const auto content = quenzel_test::unhex(m.at("content").get<std::string>());
        EXPECT_EQ(quenzel_test::hex(encrypt(s, content)), m.at("message").get<std::string>()) << m.at("index");
        const auto opened = reader.decrypt(quenzel_test::unhex(m.at("message").get<std::string>()));
        ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
        EXPECT_EQ(opened->content, content);
        EXPECT_EQ(opened->index, m.at("index").get<std::uint64_t>());
    }
    EXPECT_EQ(quenzel_test::hex(record_of(s)), records[1].at("record").get<std::string>());
}

TEST(GroupErrors, TextualForms) {
    const std::vector<std::pair<GroupError, std::string>> cases{
        {GroupError::Malformed(), "Malformed"},
        {GroupError::WrongGroup(), "WrongGroup"},
        {GroupError::WrongSender(), "WrongSender"},
        {GroupError::UnknownSender(), "UnknownSender"},
        {GroupError::UnknownEpoch(), "UnknownEpoch"},
        {GroupError::BadSignature(), "BadSignature"},
        {GroupError::Chain(AsyncError::Replay), "Chain(Replay)"},
        {GroupError::Chain(AsyncError::TooManySkipped), "Chain(TooManySkipped)"},
        {GroupError::Chain(AsyncError::Decrypt), "Chain(Decrypt)"},
        {GroupError::TooLarge(), "TooLarge"},
        {GroupError::Conflict(), "Conflict"},
        {GroupError::StaleEpoch(), "StaleEpoch"},
        {GroupError::TooManyMembers(), "TooManyMembers"},
        {GroupError::Exhausted(), "Exhausted"},
    };
    // Chain errors print their inner AsyncError in parentheses; every other error prints just its
    // name.
    for (const auto& [e, t] : cases) EXPECT_EQ(to_string(e), t);
    EXPECT_EQ(to_string(AddOutcome::Added), "Added");
    EXPECT_EQ(to_string(AddOutcome::Unchanged), "Unchanged");
}

TEST(GroupStrictKey, Decoding) {
    // The outcomes expected here: accepted for large-order points (including one with a torsion
    // part); refused for the neutral point, the point of order 2, an unreduced encoding, and a y
    // with no point.
    std::uint8_t y = 0;
    const auto good = small_y_point(y);
    ByteArray<32> mixed{};  // base point plus the point of order 2
    const ByteArray<32> order2 = near_p(0xec);  // (0, -1), of order 2
    // Base point plus (0, -1) must itself decode, so the mixed case is a valid point whose order
    // is still large.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base_point().data(), order2.data()), 0);
    const std::vector<std::pair<ByteArray<32>, bool>> cases{
        {base_point(), true},
        {good, true},
        {mixed, true},                                         // large order with a torsion part
        {near_p(static_cast<std::uint8_t>(0xed + y)), false},  // the same y, written as y + p
        {neutral_point(), false},
        {order2, false},
        {not_a_point(), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(quenzel_core::internal::strict_ed25519_public_key(cases[i].first), cases[i].second) << i;
}

// ---- add: each case is valid except for the one check under test ----

namespace {

// Built fresh for each case, so a case's pre-held records never carry into the next one.
struct AddFixture {
    GroupSession self = member(bob, 2);
    RecordFields alice_rec = gs::read_record(record_of(member(alice, 1)));
};

}  // namespace

TEST(GroupAdd, CheckOrder) {
    struct Case {
        std::string name;
        // Each case may edit the session (pre-holding records), the record fields, a raw record
        // override, or the channel id the record arrives from.
        std::function<void(GroupSession&, RecordFields&, Bytes&, ByteArray<32>&)> make;  // session, fields, record override, from
        std::expected<AddOutcome, GroupError> want;
    };
    // The y found here is reused to write that same point unreduced, as y + p.
    std::uint8_t y = 0;
    (void)small_y_point(y);
    const auto other_key = member(alice, 0x77).signing_key();
    // Adds a real alice record at the given epoch so later cases can meet already-held state.
    const auto hold = [](GroupSession& s, std::uint8_t salt, std::uint32_t epoch) {
        ASSERT_EQ(s.add(record_of(member(alice, salt, epoch)), alice), AddOutcome::Added);
    };
    const auto bad = [](GroupError e) { return std::expected<AddOutcome, GroupError>(std::unexpected(e)); };
    // The cases bear out these rules. A record is exactly 141 bytes, version 1, with an index of
    // at most 2^64-2. The signing key must be strict and the group must match. The channel must be
    // the sender, and the record must not carry our own id. A redelivery of a held epoch under the
    // same key is Unchanged, while a different key is Conflict. An epoch below both held epochs is
    // StaleEpoch.
    const std::vector<Case> cases{
        {"valid", [](auto&, auto&, auto&, auto&) {}, AddOutcome::Added},
        {"140 bytes", [](auto&, auto& f, auto& r, auto&) { r = gs::make_record(f); r.pop_back(); }, bad(GroupError::Malformed())},
        {"142 bytes", [](auto&, auto& f, auto& r, auto&) { r = gs::make_record(f); r.push_back(0); }, bad(GroupError::Malformed())},
        {"version 2", [](auto&, auto& f, auto& r, auto&) { r = gs::make_record(f, 0x02); }, bad(GroupError::Malformed())},
        {"index 2^64-2", [](auto&, auto& f, auto&, auto&) { f.index = UINT64_MAX - 1; }, AddOutcome::Added},
        {"index 2^64-1", [](auto&, auto& f, auto&, auto&) { f.index = UINT64_MAX; }, bad(GroupError::Malformed())},
        {"neutral key", [](auto&, auto& f, auto&, auto&) { f.signing_key = neutral_point(); }, bad(GroupError::Malformed())},
        {"unreduced key", [y](auto&, auto& f, auto&, auto&) { f.signing_key = near_p(static_cast<std::uint8_t>(0xed + y)); },
         bad(GroupError::Malformed())},
        {"key not a point", [](auto&, auto& f, auto&, auto&) { f.signing_key = not_a_point(); }, bad(GroupError::Malformed())},
        {"other group", [](auto&, auto& f, auto&, auto&) { f.group_id[0] ^= 1; }, bad(GroupError::WrongGroup())},
        {"other channel", [](auto&, auto&, auto&, auto& from) { from = carol; }, bad(GroupError::WrongSender())},
        {"own id", [](auto&, auto& f, auto&, auto& from) { f.sender_id = bob; from = bob; }, bad(GroupError::WrongSender())},
        {"redelivery at a later index",
         [hold](auto& s, auto& f, auto&, auto&) { hold(s, 1, 0); f.index = 9; f.ck[0] ^= 1; }, AddOutcome::Unchanged},
        {"same epoch, other key",
         [hold, other_key](auto& s, auto& f, auto&, auto&) { hold(s, 1, 0); f.signing_key = other_key; }, bad(GroupError::Conflict())},
        {"below two held epochs",
         [hold](auto& s, auto&, auto&, auto&) { hold(s, 3, 1); hold(s, 4, 2); }, bad(GroupError::StaleEpoch())},
        {"between two held epochs",
         [hold](auto& s, auto& f, auto&, auto&) { hold(s, 3, 1); hold(s, 4, 3); f.epoch = 2; }, AddOutcome::Added},
        {"below one held epoch", [hold](auto& s, auto&, auto&, auto&) { hold(s, 3, 1); }, AddOutcome::Added},
    };
    for (const Case& c : cases) {
        AddFixture fx;
        Bytes rec;
        ByteArray<32> from = alice;
        c.make(fx.self, fx.alice_rec, rec, from);
        // Cases that left the override empty get a record rebuilt from the edited fields.
        if (rec.empty()) rec = gs::make_record(fx.alice_rec);
        const Bytes before = snap(fx.self);
        const auto got = fx.self.add(rec, from);
        EXPECT_EQ(got, c.want) << c.name << ": " << (got ? std::string(to_string(*got)) : to_string(got.error()));
        // Refused and Unchanged must leave the snapshot untouched, and Added must change it.
        if (!got || *got == AddOutcome::Unchanged) {
            EXPECT_EQ(snap(fx.self), before) << c.name;
        } else {
            EXPECT_NE(snap(fx.self), before) << c.name;
        }
    }
}

TEST(GroupAdd, MemberLimit) {
    // 1,000 other senders fill the session; the 1,001st is refused, a new
    // epoch of a held sender is not.
    auto self = member(bob, 2);
    for (std::uint32_t k = 0; k < group::max_senders; ++k) {
        RecordFields f = gs::read_record(record_of(member(alice, 1)));
        // The loop counter sits in the first two id bytes and 0xEE in the third, so the ids are
        // distinct and never equal bob's.
        f.sender_id[0] = static_cast<std::uint8_t>(k >> 8);
        f.sender_id[1] = static_cast<std::uint8_t>(k);
        f.sender_id[2] = 0xEE;  // never bob's id
        ASSERT_EQ(self.add(gs::make_record(f), f.sender_id), AddOutcome::Added) << k;
        if (k + 2 == group::max_senders) {
            // 999 held: one more is still fine (checked on a copy).
            auto probe = *GroupSession::restore(self.snapshot().bytes());
            RecordFields g = gs::read_record(record_of(member(carol, 5)));
            EXPECT_EQ(probe.add(gs::make_record(g), carol), AddOutcome::Added);
        }
    }
    EXPECT_EQ(self.sender_count(), group::max_senders);
    const Bytes before = snap(self);
    // Refused at the limit, with no state change.
    EXPECT_EQ(self.add(record_of(member(carol, 5)), carol), std::unexpected(GroupError::TooManyMembers()));
    EXPECT_EQ(snap(self), before);
    // An epoch-1 record for the first held sender (id 00 00 EE ...) still goes in: the limit
    // counts senders, not epochs.
    RecordFields f = gs::read_record(record_of(member(alice, 1, 1)));
    f.sender_id[0] = 0;
    f.sender_id[1] = 0;
    f.sender_id[2] = 0xEE;
    EXPECT_EQ(self.add(gs::make_record(f), f.sender_id), AddOutcome::Added);
}

TEST(GroupAdd, ThirdEpochDropsTheLowest) {
    auto self = member(bob, 2);
    // Trace: 5 and 3 are held, then 4 arrives as a third epoch and 3, the lowest, is dropped,
    // leaving {4, 5}. Adding 6 then drops 4.
    for (std::uint32_t e : {5u, 3u, 4u}) ASSERT_EQ(self.add(record_of(member(alice, static_cast<std::uint8_t>(e), e)), alice), AddOutcome::Added);
    EXPECT_EQ(self.epochs_of(alice), (std::vector<std::uint32_t>{4, 5}));
    ASSERT_EQ(self.add(record_of(member(alice, 6, 6)), alice), AddOutcome::Added);
    EXPECT_EQ(self.epochs_of(alice), (std::vector<std::uint32_t>{5, 6}));
}

// ---- decrypt: each case is valid except for the one check under test ----

TEST(GroupDecrypt, CheckOrder) {
    // Bob holds alice's sender key (epoch 0) from index `start`; the hand
    // messages are sealed for that position.
    constexpr std::uint64_t near_end = UINT64_MAX - 1;
    // start is where alice's record puts bob; make may use bob's session, for example to decrypt
    // once before the message under test.
    struct Case {
        std::string name;
        std::uint64_t start;  // the record's index
        std::function<Bytes(GroupSession& bob_s)> make;
        std::expected<Bytes, GroupError> want;  // content, or the refusal
    };
    const Bytes hi = Bytes(text("hi").begin(), text("hi").end());
    const auto hand = [](std::uint64_t start, std::uint64_t index, auto&& edit) {
        HandMessage m = alice_hand(index, text("hi"), start);
        edit(m);
        return gs::build(m);
    };
    const auto none = [](HandMessage&) {};
    const auto bad = [](GroupError e) { return std::expected<Bytes, GroupError>(std::unexpected(e)); };
    // A zeroed frame whose first four bytes give the claimed content length, big-endian. The cases
    // show frames of 256 bytes up to max_frame pass, a 257-byte frame is refused, and a claim over
    // 252 in a 256-byte frame is refused.
    const auto frame_with = [](std::size_t size, std::uint32_t claimed) {
        Bytes f(size, 0);
        for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(claimed >> (24 - 8 * i));
        return f;
    };
    // The cases also cover these refusals. Index 2^64-1 is refused. A sender not held and bob's
    // own message are both UnknownSender. Up to 2,000 skipped indexes are allowed, and one more is
    // TooManySkipped. A correct signature over a body sealed with the wrong key gives Decrypt.
    const std::vector<Case> cases{
        {"valid", 0, [&](auto&) { return hand(0, 0, none); }, hi},
        {"frame of 257 bytes", 0, [&](auto&) { return hand(0, 0, [&](HandMessage& m) { m.frame = frame_with(257, 2); }); },
         bad(GroupError::Malformed())},
        {"largest frame", 0,
         [&](auto&) { return hand(0, 0, [&](HandMessage& m) { m.frame = frame_with(group::max_frame, 2); }); },
         Bytes{0, 0}},
        {"frame of 65,536 bytes", 0,
         [&](auto&) { return hand(0, 0, [&](HandMessage& m) { m.frame = frame_with(group::max_frame + 256, 2); }); },
         bad(GroupError::Malformed())},
        {"version 2", 0, [&](auto&) { return hand(0, 0, [](HandMessage& m) { m.version = 2; }); }, bad(GroupError::Malformed())},
        {"index 2^64-2", near_end, [&](auto&) { return hand(near_end, near_end, none); }, hi},
        {"index 2^64-1", near_end, [&](auto&) { return hand(near_end, UINT64_MAX, none); }, bad(GroupError::Malformed())},
        {"other group", 0, [&](auto&) { return hand(0, 0, [](HandMessage& m) { m.group_id[5] ^= 1; }); },
         bad(GroupError::WrongGroup())},
        {"unknown sender", 0, [&](auto&) { auto c = member(carol, 9); return encrypt(c, text("hi")); },
         bad(GroupError::UnknownSender())},
        {"own message", 0, [&](GroupSession& b) { return encrypt(b, text("hi")); }, bad(GroupError::UnknownSender())},
        {"unknown epoch", 0, [&](auto&) { return hand(0, 0, [](HandMessage& m) { m.epoch = 1; }); },
         bad(GroupError::UnknownEpoch())},
        {"signed by another key", 0, [&](auto&) { return hand(0, 0, [](HandMessage& m) { m.signing_seed = seed_of(2); }); },
         bad(GroupError::BadSignature())},
        {"replay", 0,
         [&](GroupSession& b) {
             // The first decrypt happens before the snapshot, so the message under test is a pure
             // replay.
             const Bytes m = hand(0, 0, none);
             EXPECT_TRUE(b.decrypt(m).has_value());
             return m;
         },
         bad(GroupError::Chain(AsyncError::Replay))},
        {"2,000 ahead", 0, [&](auto&) { return hand(0, 2000, none); }, hi},
        {"2,001 ahead", 0, [&](auto&) { return hand(0, 2001, none); }, bad(GroupError::Chain(AsyncError::TooManySkipped))},
        {"sealed under the next key", 0,
         [&](auto&) {
             return hand(0, 0, [](HandMessage& m) { m.message_key = alice_hand(1, {}).message_key; });
         },
         bad(GroupError::Chain(AsyncError::Decrypt))},
        {"frame claims 252 bytes", 0, [&](auto&) { return hand(0, 0, [&](HandMessage& m) { m.frame = frame_with(256, 252); }); },
         Bytes(252, 0)},
        {"frame claims 253 bytes", 0, [&](auto&) { return hand(0, 0, [&](HandMessage& m) { m.frame = frame_with(256, 253); }); },
         bad(GroupError::Malformed())},
    };
    for (const Case& c : cases) {
        // A fresh bob holding alice's record at the case's start index.
        auto b = member(bob, 2);
        RecordFields f = gs::read_record(record_of(member(alice, 1)));
        f.index = c.start;
        ASSERT_EQ(b.add(gs::make_record(f), alice), AddOutcome::Added) << c.name;
        const Bytes msg = c.make(b);
        const Bytes before = snap(b);
        const auto got = b.decrypt(msg);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
            EXPECT_EQ(got->content, *c.want) << c.name;
            EXPECT_EQ(got->sender_id, alice) << c.name;
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << (got ? "opened" : to_string(got.error()));
            // A refusal must leave bob's snapshot exactly as it was.
            EXPECT_EQ(snap(b), before) << c.name;
        }
    }
}

TEST(GroupDecrypt, RefusedStoredKeyStaysAndOpensLater) {
    auto a = member(alice, 1);
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(a), alice), AddOutcome::Added);
    const Bytes m0 = encrypt(a, text("zero"));
    const Bytes m1 = encrypt(a, text("one"));
    // Opening index 1 first stores the skipped key for index 0.
    ASSERT_TRUE(b.decrypt(m1).has_value());
    EXPECT_EQ(b.stored_keys(alice, 0), 1u);
    // Re-signed by alice's key but sealed wrong: the stored key survives.
    HandMessage h = alice_hand(0, text("zero"));
    // Signed correctly but sealed under index 1's key. The failed open must not consume the stored
    // key for index 0, so the real m0 still opens afterwards; a second m0 is then a replay.
    h.message_key = alice_hand(1, {}).message_key;
    const Bytes before = snap(b);
    EXPECT_EQ(b.decrypt(gs::build(h)), std::unexpected(GroupError::Chain(AsyncError::Decrypt)));
    EXPECT_EQ(snap(b), before);
    const auto got = b.decrypt(m0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content, Bytes(text("zero").begin(), text("zero").end()));
    EXPECT_EQ(b.stored_keys(alice, 0), 0u);
    EXPECT_EQ(b.decrypt(m0), std::unexpected(GroupError::Chain(AsyncError::Replay)));
}

TEST(GroupDecrypt, StoredKeysAreCappedLowestFirst) {
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(member(alice, 1)), alice), AddOutcome::Added);
    const auto at = [](std::uint64_t i) { return gs::build(alice_hand(i, text("x"))); };
    // From index 0, reaching 2000 skips 0..1999, which is 2,000 stored keys.
    ASSERT_TRUE(b.decrypt(at(2000)).has_value());  // stores 0..1999
    EXPECT_EQ(b.stored_keys(alice, 0), 2000u);
    // Another 2,000 are skipped, giving 4,000, over max_stored_keys. The lowest are dropped, so
    // 1999 now reads as a replay while 2001 and 4000 still open.
    ASSERT_TRUE(b.decrypt(at(4001)).has_value());  // stores 2001..4000, drops 0..1999
    EXPECT_EQ(b.stored_keys(alice, 0), group::max_stored_keys);
    EXPECT_EQ(b.decrypt(at(1999)), std::unexpected(GroupError::Chain(AsyncError::Replay)));
    EXPECT_TRUE(b.decrypt(at(2001)).has_value());
    EXPECT_TRUE(b.decrypt(at(4000)).has_value());
    EXPECT_EQ(b.stored_keys(alice, 0), group::max_stored_keys - 2);
}

// ---- encrypt, distribution, rotate, remove ----

TEST(GroupSend, ContentLimitAndSizes) {
    auto a = member(alice, 1);
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(a), alice), AddOutcome::Added);
    const Bytes before = snap(a);
    // One byte over max_content is refused before anything moves.
    EXPECT_EQ(a.encrypt(Bytes(group::max_content + 1, 7)), std::unexpected(GroupError::TooLarge()));
    EXPECT_EQ(snap(a), before);
    // 252 and 253 lie on either side of a frame boundary (252 bytes of content fill a 256-byte
    // frame), and message_size must match each length.
    for (std::size_t n : {std::size_t{0}, std::size_t{252}, std::size_t{253}, group::max_content}) {
        const Bytes m = encrypt(a, Bytes(n, 7));
        EXPECT_EQ(m.size(), group::message_size(n)) << n;
        const auto got = b.decrypt(m);
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(got->content, Bytes(n, 7));
    }
    EXPECT_EQ(group::message_size(0), group::min_message);
    EXPECT_EQ(group::message_size(group::max_content), group::max_message);
}

namespace {

// A snapshot with the own index (offset 69) or epoch (offset 65) replaced.
GroupSession with_own(const GroupSession& s, std::uint32_t epoch, std::uint64_t index) {
    // The offsets follow the snapshot layout: 1 version byte + 32 group id + 32 self id = 65 for
    // the 4-byte epoch, then 69 for the 8-byte index, both big-endian.
    Bytes b = snap(s);
    for (int i = 0; i < 4; ++i) b[65 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) b[69 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    return *GroupSession::restore(b);
}

}  // namespace

TEST(GroupSend, ExhaustedSenderKeys) {
    auto a = member(alice, 1);
    // At index 2^64-2 one more record and one more message are allowed; after that next_index is
    // 2^64-1 and both are Exhausted without any state change.
    auto last = with_own(a, 0, UINT64_MAX - 1);
    EXPECT_TRUE(last.distribution().has_value());
    EXPECT_TRUE(last.encrypt(text("last")).has_value());
    EXPECT_EQ(last.next_index(), UINT64_MAX);
    const Bytes before = snap(last);
    EXPECT_EQ(last.encrypt(text("one more")), std::unexpected(GroupError::Exhausted()));
    EXPECT_EQ(last.distribution(), std::unexpected(GroupError::Exhausted()));
    EXPECT_EQ(snap(last), before);
    // Rotating starts a new epoch at index 0, which clears the exhaustion.
    ASSERT_TRUE(group::internal::rotate_with(last, randomness(3)).has_value());
    EXPECT_EQ(last.next_index(), 0u);
    EXPECT_EQ(last.epoch(), 1u);

    // At the top epoch there is nothing to rotate to, so rotate and remove both refuse. Removing
    // our own id is refused as WrongSender before that check runs.
    auto top = with_own(a, UINT32_MAX, 0);
    const Bytes top_before = snap(top);
    EXPECT_EQ(top.rotate(), std::unexpected(GroupError::Exhausted()));
    EXPECT_EQ(top.remove(bob), std::unexpected(GroupError::Exhausted()));
    EXPECT_EQ(top.remove(alice), std::unexpected(GroupError::WrongSender()));  // checked first
    EXPECT_EQ(snap(top), top_before);
    auto below = with_own(a, UINT32_MAX - 1, 0);
    EXPECT_TRUE(below.rotate().has_value());
}

TEST(GroupSend, RemoveDropsTheMemberAndRotates) {
    auto a = member(alice, 1);
    auto b = member(bob, 2);
    auto c = member(carol, 3);
    ASSERT_EQ(a.add(record_of(b), bob), AddOutcome::Added);
    ASSERT_EQ(a.add(record_of(c), carol), AddOutcome::Added);
    const auto old_key = a.signing_key();
    // Remove drops all of carol's epochs, keeps bob's, and rotates to epoch 1 with a new signing
    // key; the returned record carries epoch 1.
    const auto rec = a.remove(carol);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(a.epochs_of(carol).empty());
    EXPECT_EQ(a.epochs_of(bob), std::vector<std::uint32_t>{0});
    EXPECT_EQ(a.epoch(), 1u);
    EXPECT_NE(a.signing_key(), old_key);
    EXPECT_EQ(gs::read_record(rec->bytes()).epoch, 1u);
    // Removing an id that was never held still rotates, now to epoch 2.
    EXPECT_TRUE(a.remove(id32(0xF0)).has_value());  // never a sender: fine, still rotates
    EXPECT_EQ(a.epoch(), 2u);
    // Membership is the application's: carol's next record is taken again.
    EXPECT_EQ(a.add(record_of(c), carol), AddOutcome::Added);
}

// ---- snapshot and restore ----

namespace {

// The snapshot layout written out field by field.
struct SnapState {
    std::uint32_t epoch = 0;
    std::uint64_t next_index = 0;
    ByteArray<32> ck{};
    ByteArray<32> key{};
    std::vector<std::uint64_t> stored;
};
struct SnapSender {
    ByteArray<32> id{};
    std::vector<SnapState> states;
};
// Writes the layout in this order: version, group id, self id, epoch (4), index (8), own chain
// key, own seed, sender count (4). For each sender follow its id and a one-byte state count. For
// each state follow epoch (4), next_index (8), chain key, signing key, stored count (4), and then
// an 8-byte index plus a 32-byte key for each stored entry. All integers are big-endian.
struct SnapBuilder {
    std::uint8_t version = 1;
    ByteArray<32> group_id = gid, self_id = bob;
    std::uint32_t epoch = 3;
    std::uint64_t index = 17;
    std::vector<SnapSender> senders;

    Bytes bytes() const {
        Bytes b{version};
        const auto be = [&b](std::uint64_t v, int n) {
            for (int s = 8 * (n - 1); s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
        };
        const auto put = [&b](const ByteArray<32>& a) { b.insert(b.end(), a.begin(), a.end()); };
        put(group_id);
        put(self_id);
        be(epoch, 4);
        be(index, 8);
        put(id32(0x21));  // ck
        put(id32(0x31));  // seed
        be(senders.size(), 4);
        for (const SnapSender& s : senders) {
            put(s.id);
            b.push_back(static_cast<std::uint8_t>(s.states.size()));
            for (const SnapState& st : s.states) {
                be(st.epoch, 4);
                be(st.next_index, 8);
                put(st.ck);
                put(st.key);
                be(st.stored.size(), 4);
                for (std::uint64_t i : st.stored) {
                    be(i, 8);
                    // The stored key's bytes come from the low byte of its index; restore accepts
                    // any 32 bytes here.
                    put(id32(static_cast<std::uint8_t>(i)));
                }
            }
        }
        return b;
    }
};

SnapState state(std::uint32_t epoch, std::uint64_t next, std::vector<std::uint64_t> stored = {}) {
    // The base point is used as the signing key so that every state passes the strict key check.
    return {epoch, next, id32(0x51), base_point(), std::move(stored)};
}

SnapBuilder valid_snapshot() {
    SnapBuilder s;
    // Alice holds epochs 1 and 2, with stored indexes 2, 5, 9 below next_index 10; carol holds
    // epoch 0. This order is the accepted one: the swapped order is refused.
    s.senders = {{alice, {state(1, 10, {2, 5, 9}), state(2, 0)}}, {carol, {state(0, 4)}}};
    return s;
}

}  // namespace

TEST(GroupSnapshot, RestoreCheckOrder) {
    struct Case {
        std::string name;
        std::function<void(SnapBuilder&)> edit;
        bool accepted;
        int tail = 0;  // bytes cut off (-1) or added (+1) after writing
    };
    std::uint8_t y = 0;
    const auto good_key = small_y_point(y);
    // Together the cases fix what restore accepts. At most max_senders senders, in ascending id
    // order, with no repeats and never our own id. Each sender has one or two epochs, ascending
    // and distinct. Stored indexes are strictly ascending and below next_index, at most
    // max_stored_keys of them. Keys must be strict. An own index of 2^64-1 is accepted.
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, true},
        {"version 2", [](auto& s) { s.version = 2; }, false},
        {"one byte short", [](auto&) {}, false, -1},
        {"one byte extra", [](auto&) {}, false, +1},
        {"own index 2^64-1", [](auto& s) { s.index = UINT64_MAX; }, true},
        {"no senders", [](auto& s) { s.senders.clear(); }, true},
        {"a state for the own id", [](auto& s) { s.senders[1].id = bob; }, false},
        {"a sender with no epoch", [](auto& s) { s.senders[1].states.clear(); }, false},
        {"a sender with three epochs", [](auto& s) { s.senders[0].states.push_back(state(3, 0)); }, false},
        {"senders out of order", [](auto& s) { std::swap(s.senders[0], s.senders[1]); }, false},
        {"the same sender twice", [](auto& s) { s.senders[1].id = alice; }, false},
        {"the same epoch twice", [](auto& s) { s.senders[0].states[1].epoch = 1; }, false},
        {"epochs out of order", [](auto& s) { std::swap(s.senders[0].states[0], s.senders[0].states[1]); }, false},
        {"1,000 senders",
         [](auto& s) {
             s.senders.clear();
             for (std::uint32_t k = 0; k < group::max_senders; ++k) {
                 ByteArray<32> id{};
                 id[0] = static_cast<std::uint8_t>(k >> 8);
                 id[1] = static_cast<std::uint8_t>(k);
                 s.senders.push_back({id, {state(0, 0)}});
             }
         },
         true},
        {"1,001 senders",
         [](auto& s) {
             s.senders.clear();
             for (std::uint32_t k = 0; k <= group::max_senders; ++k) {
                 ByteArray<32> id{};
                 id[0] = static_cast<std::uint8_t>(k >> 8);
                 id[1] = static_cast<std::uint8_t>(k);
                 s.senders.push_back({id, {state(0, 0)}});
             }
         },
         false},
        {"stored index next_index - 1", [](auto& s) { s.senders[0].states[0].stored.back() = 9; }, true},
        {"stored index at next_index", [](auto& s) { s.senders[0].states[0].stored.back() = 10; }, false},
        {"stored indexes repeated", [](auto& s) { s.senders[0].states[0].stored[1] = 2; }, false},
        {"stored indexes descending", [](auto& s) { s.senders[0].states[0].stored = {5, 2}; }, false},
        {"2,000 stored keys",
         [](auto& s) {
             auto& st = s.senders[0].states[0];
             // next_index 5000 keeps all stored indexes below it: 2,000 keys at 0, 2, ..., 3998,
             // or 4000 for the 2,001st.
             st.next_index = 5000;
             st.stored.clear();
             for (std::uint64_t i = 0; i < group::max_stored_keys; ++i) st.stored.push_back(2 * i);
         },
         true},
        {"2,001 stored keys",
         [](auto& s) {
             auto& st = s.senders[0].states[0];
             st.next_index = 5000;
             st.stored.clear();
             for (std::uint64_t i = 0; i <= group::max_stored_keys; ++i) st.stored.push_back(2 * i);
         },
         false},
        {"another strict key", [good_key](auto& s) { s.senders[1].states[0].key = good_key; }, true},
        {"small-order key", [](auto& s) { s.senders[1].states[0].key = neutral_point(); }, false},
        {"unreduced key",
         [y](auto& s) { s.senders[1].states[0].key = near_p(static_cast<std::uint8_t>(0xed + y)); }, false},
        {"key not a point", [](auto& s) { s.senders[1].states[0].key = not_a_point(); }, false},
    };
    for (const Case& c : cases) {
        SnapBuilder s = valid_snapshot();
        c.edit(s);
        Bytes b = s.bytes();
        if (c.tail < 0) b.pop_back();
        if (c.tail > 0) b.push_back(0);
        const auto got = GroupSession::restore(b);
        EXPECT_EQ(got.has_value(), c.accepted) << c.name;
        if (got) {
            // An accepted input must snapshot back to exactly the same bytes; every refusal is
            // Malformed.
            EXPECT_EQ(snap(*got), b) << c.name << ": the snapshot of a restored session is its input";
        } else {
            EXPECT_EQ(got.error(), GroupError::Malformed()) << c.name;
        }
    }
}

TEST(GroupSnapshot, RoundTripBehavesTheSame) {
    auto a = member(alice, 1);
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(a), alice), AddOutcome::Added);
    std::vector<Bytes> m;
    for (int i = 0; i < 6; ++i) m.push_back(encrypt(a, Bytes(static_cast<std::size_t>(i), 9)));
    // Opening index 4 stores the keys for 0..3, so the restored copy must carry them too.
    ASSERT_TRUE(b.decrypt(m[4]).has_value());  // stores 0..3
    auto b2 = *GroupSession::restore(b.snapshot().bytes());
    EXPECT_EQ(snap(b2), snap(b));
    // Both sessions see repeats (1 and 4 again) and out-of-order indexes; both must give the same
    // result or error each time and end in the same state.
    for (int i : {1, 5, 1, 0, 4, 3, 2}) {
        const auto x = b.decrypt(m[static_cast<std::size_t>(i)]);
        const auto y = b2.decrypt(m[static_cast<std::size_t>(i)]);
        ASSERT_EQ(x.has_value(), y.has_value()) << i;
        if (x) {
            EXPECT_EQ(x->content, y->content);
        } else {
            EXPECT_EQ(x.error(), y.error());
        }
    }
    EXPECT_EQ(snap(b2), snap(b));
    // The sending side: the same next message, byte for byte.
    auto a2 = *GroupSession::restore(a.snapshot().bytes());
    // The same state gives the same next message byte for byte, so sending is deterministic given
    // the snapshot.
    EXPECT_EQ(encrypt(a2, text("next")), encrypt(a, text("next")));
}

// The parts a store keeps apart: the own part, then N and each sender's
// part in ascending id order, joined, are the snapshot byte for byte.
TEST(GroupSnapshot, PartsJoinToTheSnapshot) {
    auto a = member(alice, 1);
    auto c = member(carol, 3);
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(c), carol), AddOutcome::Added);
    ASSERT_EQ(b.add(record_of(a), alice), AddOutcome::Added);
    std::vector<Bytes> m;
    // Bob's stored state is built up as follows. Opening alice's fourth message stores her keys
    // 0..2 at epoch 0. After her rotation, opening her third new message stores 0..1 at epoch 1.
    // Carol's discarded first message makes her next one index 1, which stores her key 0.
    for (int i = 0; i < 4; ++i) m.push_back(encrypt(a, text("a0")));
    ASSERT_TRUE(b.decrypt(m[3]).has_value());  // stores alice's 0..2 at epoch 0
    ASSERT_TRUE(b.add(a.rotate()->bytes(), alice).has_value());
    for (int i = 0; i < 3; ++i) m.push_back(encrypt(a, text("a1")));
    ASSERT_TRUE(b.decrypt(m[6]).has_value());  // stores 0..1 at epoch 1
    (void)encrypt(c, text("c"));
    ASSERT_TRUE(b.decrypt(encrypt(c, text("c"))).has_value());  // stores carol's 0
    ASSERT_EQ(b.epochs_of(alice).size(), 2u);
    ASSERT_EQ(b.stored_keys(alice, 0), 3u);
    ASSERT_EQ(b.stored_keys(alice, 1), 2u);
    ASSERT_EQ(b.stored_keys(carol, 0), 1u);

    const Bytes whole = snap(b);
    const auto own = b.own_part();
    ASSERT_EQ(own.size(), GroupSession::own_part_len);
    const auto ids = b.sender_ids();
    std::vector<group::PartyId> want{alice, carol};
    std::ranges::sort(want);
    ASSERT_EQ(ids, want);
    Bytes joined(own.bytes().begin(), own.bytes().end());
    // The sender count is written as four big-endian bytes, matching SnapBuilder.
    for (int i = 3; i >= 0; --i) joined.push_back(static_cast<std::uint8_t>(ids.size() >> (8 * i)));
    for (const auto& id : ids) {
        const auto part = b.sender_part(id);
        ASSERT_TRUE(part.has_value());
        // Each sender's part begins with that sender's id.
        EXPECT_TRUE(std::equal(part->bytes().begin(), part->bytes().begin() + 32, id.begin()));
        joined.insert(joined.end(), part->bytes().begin(), part->bytes().end());
    }
    EXPECT_EQ(joined, whole);
    EXPECT_FALSE(b.sender_part(bob).has_value());  // the own id holds no receiving state
    EXPECT_FALSE(b.sender_part(id32(0x70)).has_value());

    // The own part follows the sender key; a sender's part only that sender.
    const auto alice_before = b.sender_part(alice);
    (void)encrypt(b, text("b"));
    // Sending changes only the own part; opening alice's stored message 0 changes only her part,
    // and leaves 2 stored keys at epoch 0.
    EXPECT_FALSE(b.own_part() == own);
    ASSERT_TRUE(b.decrypt(m[0]).has_value());
    EXPECT_FALSE(*b.sender_part(alice) == *alice_before);
    const auto remade = GroupSession::restore(snap(b));
    ASSERT_TRUE(remade.has_value());
    EXPECT_EQ(remade->stored_keys(alice, 0), 2u);
}

TEST(GroupSnapshot, TruncationsAndFlipsNeverCrash) {
    auto a = member(alice, 1);
    auto b = member(bob, 2);
    ASSERT_EQ(b.add(record_of(a), alice), AddOutcome::Added);
    for (int i = 0; i < 3; ++i) (void)encrypt(a, text("x"));
    ASSERT_TRUE(b.decrypt(encrypt(a, text("y"))).has_value());
    const Bytes s = snap(b);
    // Every proper prefix of a snapshot is refused.
    for (std::size_t n = 0; n < s.size(); ++n) EXPECT_FALSE(GroupSession::restore(ByteView(s).first(n)).has_value()) << n;
    for (std::size_t i = 0; i < s.size(); ++i) {
        Bytes f = s;
        f[i] ^= 0x80;
        // With bit 7 of any one byte flipped, restore either refuses or returns a session whose
        // snapshot is exactly the flipped input.
        if (const auto r = GroupSession::restore(f)) {
            EXPECT_EQ(snap(*r), f) << i;
        }
    }
}
