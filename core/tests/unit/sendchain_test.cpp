/*
 * Unit tests for the send and receive chains. A SendChain seals numbered messages under per-step
 * keys derived from a root and a sender key, and a RecvChain opens them in any order within a skip
 * window, storing keys for the indexes it steps over. Most tests build both ends from the same
 * constants and compare each open result, plaintext or AsyncError, as a whole. Snapshot checks
 * that refused input leaves the receiver unchanged. The last tests recompute every key, nonce and
 * header from HMAC-SHA256 definitions, pinning the wire format.
 */
#include "quenzel_core/sendchain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quenzel_core/crypto.hpp"

using namespace quenzel_core;
using sendchain::AsyncError;
using sendchain::ChainState;
using sendchain::RecvChain;
using sendchain::SendChain;

namespace {

// Builds an array with every byte set to v at compile time, so each test derives the same chain
// from the same fixed keys.
template <std::size_t N>
constexpr ByteArray<N> filled(std::uint8_t v) {
    ByteArray<N> a{};
    a.fill(v);
    return a;
}

// Both ends take root and sender; tests that need a mismatch build another fill (0x12 for keys,
// 0x0C for the bundle identifier).
constexpr ByteArray<32> root = filled<32>(0x11);
constexpr ByteArray<32> sender = filled<32>(0xA1);
constexpr ByteArray<64> mixed_secret = filled<64>(0x5C);
constexpr ByteArray<16> bundle_id = filled<16>(0x0B);

// Plaintext of message i: i % 4 bytes (so every fourth one is empty).
Bytes plain(std::size_t i) { return Bytes(i % 4, static_cast<std::uint8_t>(i)); }

// Seals n messages in a row, so m[i] is message i with plaintext plain(i).
std::vector<Bytes> seal_many(SendChain& tx, std::size_t n) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto m = tx.seal_next(plain(out.size()));
        EXPECT_TRUE(m.has_value());
        // A failed seal still pushes an empty entry, keeping vector positions equal to chain
        // indexes.
        out.push_back(m ? *m : Bytes{});
    }
    return out;
}

// What a failed open must leave untouched.
struct Snapshot {
    // ChainState is the (chain key, next index) pair that from_state takes back. Stored skipped
    // keys are not in it, so their count is compared separately.
    ChainState state;
    std::size_t skipped;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snap(const RecvChain& rx) { return {rx.state(), rx.skipped_count()}; }

using Opened = std::expected<Bytes, AsyncError>;
// ok and err build whole expected values, so EXPECT_EQ checks the value and the error case in one
// comparison.
Opened ok(Bytes b) { return Opened(std::move(b)); }
Opened err(AsyncError e) { return std::unexpected(e); }

}  // namespace

namespace quenzel_core::sendchain {
// Lets GoogleTest print an open result: the plaintext bytes or the error's name.
void PrintTo(const std::expected<Bytes, AsyncError>& r, std::ostream* os) {
    if (!r) {
        *os << to_string(r.error());
        return;
    }
    *os << "[";
    // A separator goes before every byte but the first, and int() prints bytes as numbers, so {1,
    // 1} shows as "[1, 1]".
    for (std::size_t i = 0; i < r->size(); ++i) *os << (i ? ", " : "") << int((*r)[i]);
    *os << "]";
}
}  // namespace quenzel_core::sendchain

namespace {

// Twelve messages include three empty plaintexts (indexes 0, 4 and 8) and show that next_index
// advances by one per open.
TEST(Chain, InOrderRoundtripIncludingEmptyPlaintexts) {
    auto tx = SendChain::from_root(root, sender);
    auto rx = RecvChain::from_root(root, sender);
    for (std::size_t i = 0; i < 12; ++i) {
        const Bytes m = *tx.seal_next(plain(i));
        // Each message is 25 bytes plus its plaintext: a 9-byte header and 16 further bytes.
        // plain(3) gives 28 bytes.
        EXPECT_EQ(m.size(), 25 + plain(i).size());
        EXPECT_EQ(rx.open(m), ok(plain(i))) << "message " << i;
        EXPECT_EQ(rx.next_index(), i + 1);
    }
    EXPECT_EQ(tx.next_index(), 12u);
    EXPECT_EQ(rx.skipped_count(), 0u);
}

TEST(Chain, FirstMessageHeader) {
    auto tx = SendChain::from_root(root, sender);
    const Bytes m = *tx.seal_next({});
    ASSERT_EQ(m.size(), 25u);
    // The header is version byte 0x01, then index 0 in eight bytes.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 9), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Chain, OtherRootOrSenderCannotOpen) {
    auto tx = SendChain::from_root(root, sender);
    const Bytes m = *tx.seal_next(plain(3));
    const ByteArray<32> other = filled<32>(0x12);
    auto other_sender = RecvChain::from_root(root, other);
    auto other_root = RecvChain::from_root(other, sender);
    // The header still parses, so a wrong root or sender shows up only as a failed decryption.
    EXPECT_EQ(other_sender.open(m), err(AsyncError::Decrypt));
    EXPECT_EQ(other_root.open(m), err(AsyncError::Decrypt));
}

TEST(Chain, OutOfOrderThenReplay) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 6);
    auto rx = RecvChain::from_root(root, sender);

    // Opening index 5 first stores keys for 0 through 4, giving 5 skipped and next index 6.
    EXPECT_EQ(rx.open(m[5]), ok(plain(5)));
    EXPECT_EQ(rx.skipped_count(), 5u);
    EXPECT_EQ(rx.next_index(), 6u);
    // Opening index 2 uses and removes its stored key, leaving 4.
    EXPECT_EQ(rx.open(m[2]), ok(plain(2)));
    EXPECT_EQ(rx.skipped_count(), 4u);
    // A second open is Replay both for the index reached by stepping and for the one opened from a
    // stored key.
    EXPECT_EQ(rx.open(m[5]), err(AsyncError::Replay));
    EXPECT_EQ(rx.open(m[2]), err(AsyncError::Replay));
    for (std::size_t i : {4, 0, 3, 1}) EXPECT_EQ(rx.open(m[i]), ok(plain(i))) << i;
    EXPECT_EQ(rx.skipped_count(), 0u);
    EXPECT_EQ(rx.next_index(), 6u);
}

TEST(Chain, SkipWindowIsInclusive) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, sendchain::max_skip + 2);

    auto rx = RecvChain::from_root(root, sender);
    const Snapshot before = snap(rx);
    // Reaching 2001 from a fresh chain means stepping over 2001 keys, one more than the window
    // allows (the literals assume max_skip is 2000). The refusal leaves the state unchanged.
    EXPECT_EQ(rx.open(m[2001]), err(AsyncError::TooManySkipped));
    EXPECT_EQ(snap(rx), before);

    EXPECT_EQ(rx.open(m[2000]), ok(plain(2000)));
    EXPECT_EQ(rx.skipped_count(), 2000u);
    EXPECT_EQ(rx.next_index(), 2001u);
    EXPECT_EQ(rx.open(m[0]), ok(plain(0)));
    EXPECT_EQ(rx.open(m[1999]), ok(plain(1999)));
    // Index 2001 equals the next index, so it opens without skipping. Stored keys drop from 2000
    // to 1998 because 0 and 1999 were used.
    EXPECT_EQ(rx.open(m[2001]), ok(plain(2001)));
    EXPECT_EQ(rx.skipped_count(), 1998u);
}

// Every refused message leaves the chain as it was, and the genuine message
// opens afterwards. Message 3 goes through the stepping path, message 1
// through a stored key (the receiver has opened 2, so 0 and 1 are stored).
TEST(Chain, RefusedMessagesChangeNothing) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 5);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[2]), ok(plain(2)));
    const Snapshot before = snap(rx);

    struct Case {
        std::string name;
        std::size_t base;
        std::function<void(Bytes&)> change;
        AsyncError expected;
    };
    // Writes i big-endian into header bytes 1 to 8. For example, 1000 sets byte 7 to 0x03 and byte
    // 8 to 0xE8.
    const auto set_index = [](std::uint64_t i) {
        return [i](Bytes& b) {
            for (int k = 0; k < 8; ++k) b[1 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (56 - 8 * k));
        };
    };
    // A bad version is Malformed whichever index it carries. Relabelling 3 as 0 finds a stored key
    // that cannot open a body sealed under key 3. Relabelling 1 as 2 is Replay because 2 is
    // already open. 3 + 2001 lies 2001 past next index 3.
    std::vector<Case> cases = {
        {"version 0x00", 3, [](Bytes& b) { b[0] = 0x00; }, AsyncError::Malformed},
        {"version 0x02", 3, [](Bytes& b) { b[0] = 0x02; }, AsyncError::Malformed},
        {"version 0xFF", 1, [](Bytes& b) { b[0] = 0xFF; }, AsyncError::Malformed},
        {"index 3 -> 4", 3, set_index(4), AsyncError::Decrypt},
        {"index 3 -> 1000", 3, set_index(1000), AsyncError::Decrypt},
        {"index 3 -> 0 (stored key)", 3, set_index(0), AsyncError::Decrypt},
        {"index 1 -> 3", 1, set_index(3), AsyncError::Decrypt},
        {"index 1 -> 2 (already opened)", 1, set_index(2), AsyncError::Replay},
        {"index 3 -> 2001 ahead", 3, set_index(3 + 2001), AsyncError::TooManySkipped},
        {"tag only removed", 3, [](Bytes& b) { b.erase(b.end() - 16, b.end()); }, AsyncError::Decrypt},
        {"one byte appended", 1, [](Bytes& b) { b.push_back(0); }, AsyncError::Decrypt},
    };
    // Flips bit 0x40 in every byte from offset 9 to the end of messages 1 (26 bytes) and 3 (28
    // bytes), covering ciphertext and trailing bytes.
    for (std::size_t base : {1, 3}) {
        for (std::size_t at = 9; at < m[base].size(); ++at)
            cases.push_back({"body byte " + std::to_string(at) + " of message " + std::to_string(base), base,
                             [at](Bytes& b) { b[at] ^= 0x40; }, AsyncError::Decrypt});
    }
    for (const auto& c : cases) {
        Bytes b = m[c.base];
        c.change(b);
        EXPECT_EQ(rx.open(b), err(c.expected)) << c.name;
        // The snapshot must match after every single refusal, not only at the end.
        EXPECT_EQ(snap(rx), before) << c.name;
    }
    // The genuine messages still open afterwards: 3 and 4 by stepping, 1 and 0 from stored keys.
    for (std::size_t i : {3, 1, 0, 4}) EXPECT_EQ(rx.open(m[i]), ok(plain(i))) << i;
}

TEST(Chain, ShortInputs) {
    auto tx = SendChain::from_root(root, sender);
    const Bytes m = *tx.seal_next({});  // 25 bytes, index 0
    auto rx = RecvChain::from_root(root, sender);
    for (std::size_t len = 0; len < m.size(); ++len) {
        // Below 9 bytes the header is incomplete, so the result is Malformed. From 9 to 24 bytes
        // the header parses but the body is too short to authenticate, so the result is Decrypt.
        const AsyncError expected = len < 9 ? AsyncError::Malformed : AsyncError::Decrypt;
        EXPECT_EQ(rx.open(std::span(m).first(len)), err(expected)) << "length " << len;
    }
    // None of the truncated inputs moved the chain, so the full message at index 0 still opens.
    EXPECT_EQ(rx.next_index(), 0u);
    EXPECT_EQ(rx.open(m), ok({}));
}

TEST(Chain, MixInMustBeMatched) {
    auto tx = SendChain::from_root(root, sender);
    const auto early = seal_many(tx, 3);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(early[2]), ok(plain(2)));  // 0 and 1 stored

    // Only the sender mixes in: the receiver cannot follow.
    auto lone_tx = SendChain::from_state(tx.state().first, tx.next_index());
    lone_tx.pcs_mix_in(mixed_secret, bundle_id);
    // clone() keeps rx itself untouched, so later cases start from the same receiver.
    EXPECT_EQ(rx.clone().open(*lone_tx.seal_next(plain(3))), err(AsyncError::Decrypt));
    // Only the receiver mixes in: likewise.
    auto lone_rx = rx.clone();
    lone_rx.pcs_mix_in(mixed_secret, bundle_id);
    EXPECT_EQ(lone_rx.open(*SendChain::from_state(tx.state().first, tx.next_index()).seal_next(plain(3))),
              err(AsyncError::Decrypt));
    // A different bundle identifier is a different secret.
    auto other_rx = rx.clone();
    other_rx.pcs_mix_in(mixed_secret, filled<16>(0x0C));
    // lone_tx already sealed index 3, so this message is index 4. The mixed keys still differ
    // because the bundle identifier differs.
    EXPECT_EQ(other_rx.open(*lone_tx.seal_next(plain(4))), err(AsyncError::Decrypt));

    tx.pcs_mix_in(mixed_secret, bundle_id);
    rx.pcs_mix_in(mixed_secret, bundle_id);
    // A mix-in re-seeds the chain key but leaves the index where it was.
    EXPECT_EQ(tx.next_index(), 3u);
    EXPECT_EQ(rx.next_index(), 3u);
    // late[k] is message 3 + k but carries plain(k), because seal_many counts plaintexts from its
    // own output.
    const auto late = seal_many(tx, 3);
    EXPECT_EQ(rx.open(late[1]), ok(plain(1)));
    EXPECT_EQ(rx.open(late[0]), ok(plain(0)));
    EXPECT_EQ(rx.open(late[2]), ok(plain(2)));
    // Keys stored before the mix-in still open their messages.
    EXPECT_EQ(rx.open(early[0]), ok(plain(0)));
    EXPECT_EQ(rx.open(early[1]), ok(plain(1)));
}

TEST(Chain, FailedAttemptKeepsTheStoredKey) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 4);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[3]), ok(plain(3)));
    for (int attempt = 0; attempt < 3; ++attempt) {
        Bytes forged = m[1];
        // Flipping bits of the last byte corrupts the authentication, so open fails with Decrypt.
        forged.back() ^= static_cast<std::uint8_t>(1 + attempt);
        EXPECT_EQ(rx.open(forged), err(AsyncError::Decrypt));
        // A failed open leaves the stored key for index 1, so the count stays at 3 (indexes 0, 1
        // and 2).
        EXPECT_EQ(rx.skipped_count(), 3u);
    }
    EXPECT_EQ(rx.open(m[1]), ok(plain(1)));
    EXPECT_EQ(rx.skipped_count(), 2u);
}

TEST(Chain, SavedStateResumes) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 3);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[2]), ok(plain(2)));

    // Rebuilt from state() alone, the receiver has next index 3 and no stored keys.
    auto restored = RecvChain::from_state(rx.state().first, rx.state().second);
    EXPECT_EQ(restored.skipped_count(), 0u);
    // The sender resumes too: same key and index seal the same message.
    auto tx2 = SendChain::from_state(tx.state().first, tx.state().second);
    const Bytes next = *tx.seal_next(plain(7));
    // Sealing is deterministic: the same chain key and index give byte-identical output.
    EXPECT_EQ(*tx2.seal_next(plain(7)), next);
    EXPECT_EQ(tx2.state(), tx.state());

    EXPECT_EQ(restored.open(next), ok(plain(7)));
    // Without stored keys, indexes below the next one are refused as Replay rather than opened.
    EXPECT_EQ(restored.open(m[0]), err(AsyncError::Replay));
    EXPECT_EQ(restored.open(m[1]), err(AsyncError::Replay));
    EXPECT_EQ(rx.open(m[1]), ok(plain(1)));  // the original still holds it
}

TEST(Chain, CloneIsIndependent) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 4);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[1]), ok(plain(1)));  // 0 stored
    const Snapshot before = snap(rx);

    auto copy = rx.clone();
    EXPECT_EQ(snap(copy), before);
    EXPECT_EQ(copy.open(m[3]), ok(plain(3)));
    EXPECT_EQ(copy.open(m[0]), ok(plain(0)));
    copy.pcs_mix_in(mixed_secret, bundle_id);
    EXPECT_EQ(snap(rx), before);
    for (std::size_t i : {0, 2, 3}) EXPECT_EQ(rx.open(m[i]), ok(plain(i))) << i;
}

// The receiving state carries the stored keys: a chain imported from it
// opens what was stepped over, and is refused as Replay exactly where the
// original is.
TEST(Chain, ReceivingStateRoundTripKeepsSkippedKeys) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 6);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[4]), ok(plain(4)));  // 0..3 stored
    ASSERT_EQ(rx.open(m[1]), ok(plain(1)));  // 0, 2, 3 stored
    const SecretBytes st = rx.export_state();
    // The export is a fixed part plus one entry per stored key: indexes 0, 2 and 3 give three
    // entries.
    EXPECT_EQ(st.size(), sendchain::recv_state_fixed_len + 3 * sendchain::recv_state_entry_len);

    auto back = RecvChain::import_state(st.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(snap(*back), snap(rx));
    // Export after import reproduces the same bytes, so nothing is reordered or dropped on the
    // way.
    EXPECT_EQ(back->export_state(), st);
    EXPECT_EQ(back->open(m[1]), err(AsyncError::Replay));
    for (std::size_t i : {3, 0, 5, 2}) EXPECT_EQ(back->open(m[i]), ok(plain(i))) << i;
    EXPECT_EQ(back->skipped_count(), 0u);
}

TEST(Chain, ReceivingStateRefusesAllButOneWellFormedState) {
    auto tx = SendChain::from_root(root, sender);
    const auto m = seal_many(tx, 4);
    auto rx = RecvChain::from_root(root, sender);
    ASSERT_EQ(rx.open(m[3]), ok(plain(3)));  // 0, 1, 2 stored; next index 4
    const SecretBytes st = rx.export_state();
    const Bytes good(st.bytes().begin(), st.bytes().end());
    ASSERT_TRUE(RecvChain::import_state(good).has_value());

    // Entry k starts at 45 + 40k; its index is the low byte at +7.
    const auto edit = [&](auto f) { Bytes b = good; f(b); return b; };
    // Offsets as these cases use them: byte 0 is the version, bytes 33 to 40 the next index, bytes
    // 41 to 44 the big-endian entry count, then 40-byte entries. Import needs an exact length, a
    // count matching the entries, and entry indexes strictly ascending and below the next index.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"header only, count 3", Bytes(good.begin(), good.begin() + 45)},
        {"one extra byte", edit([](Bytes& b) { b.push_back(0); })},
        {"version 2", edit([](Bytes& b) { b[0] = 2; })},
        {"count 4", edit([](Bytes& b) { b[44] = 4; })},
        {"count 2", edit([](Bytes& b) { b[44] = 2; })},
        {"count 2^32 - 1", edit([](Bytes& b) { b[41] = b[42] = b[43] = b[44] = 0xFF; })},
        {"indexes repeated", edit([](Bytes& b) { b[45 + 40 + 7] = 0; })},
        {"indexes descending", edit([](Bytes& b) { b[45 + 7] = 2; b[45 + 80 + 7] = 0; })},
        {"index equal to next", edit([](Bytes& b) { b[45 + 80 + 7] = 4; })},
        {"next index lowered to the last key", edit([](Bytes& b) { b[40] = 2; })},
    };
    for (const auto& [name, b] : cases) EXPECT_FALSE(RecvChain::import_state(b).has_value()) << name;
    // The largest index below next (3) is accepted in place of 2.
    EXPECT_TRUE(RecvChain::import_state(edit([](Bytes& b) { b[45 + 80 + 7] = 3; })).has_value());
}

// The index never wraps: UINT64_MAX is the successor of the last index and
// is never sealed nor opened.
TEST(Chain, IndexLimits) {
    const ByteArray<32> ck = filled<32>(0x42);
    constexpr std::uint64_t last = sendchain::last_index;
    static_assert(last == UINT64_MAX - 1);

    auto spent = SendChain::from_state(ck, UINT64_MAX);
    // A chain whose next index is UINT64_MAX has no index left to seal. seal_next returns nothing
    // and the state is unchanged.
    EXPECT_TRUE(spent.exhausted());
    EXPECT_FALSE(spent.seal_next(plain(1)).has_value());
    EXPECT_EQ(spent.state(), ChainState(ck, UINT64_MAX));

    auto tx = SendChain::from_state(ck, last);
    EXPECT_FALSE(tx.exhausted());
    const auto m = tx.seal_next(plain(1));
    ASSERT_TRUE(m.has_value());
    // The last usable index, UINT64_MAX - 1, is sealed with header bytes FF..FE.
    EXPECT_EQ(Bytes(m->begin(), m->begin() + 9), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(tx.next_index(), UINT64_MAX);
    const ChainState after_last = tx.state();
    EXPECT_FALSE(tx.seal_next(plain(1)).has_value());
    EXPECT_EQ(tx.state(), after_last);

    // The same message relabelled with index UINT64_MAX.
    Bytes beyond = *m;
    // Byte 8 is the low byte of the index, so this relabels FE as FF.
    beyond[8] = 0xFF;

    auto rx = RecvChain::from_state(ck, last);
    const Snapshot before = snap(rx);
    // Index UINT64_MAX is only one ahead, yet it is refused as TooManySkipped, before or after the
    // last index is opened.
    EXPECT_EQ(rx.open(beyond), err(AsyncError::TooManySkipped));
    EXPECT_EQ(snap(rx), before);
    EXPECT_EQ(rx.open(*m), ok(plain(1)));
    EXPECT_EQ(rx.next_index(), UINT64_MAX);
    EXPECT_EQ(rx.open(beyond), err(AsyncError::TooManySkipped));
    EXPECT_EQ(rx.open(*m), err(AsyncError::Replay));

    // Even from five behind, no key is stored for the refused index.
    auto behind = RecvChain::from_state(ck, UINT64_MAX - 5);
    EXPECT_EQ(behind.open(beyond), err(AsyncError::TooManySkipped));
    EXPECT_EQ(behind.skipped_count(), 0u);
}

// ---- derivations, recomputed from their definitions ----

ByteView label(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Every derivation is HMAC-SHA256 keyed by the current key over a label and its inputs.
SecretArray<32> mac(ByteView key, std::initializer_list<ByteView> parts) { return crypto::hmac_sha256(key, parts); }

TEST(Derivation, KeysAndHeader) {
    const auto ck0 = mac(root, {label("quenzel/v1/async/chain-init"), sender});
    EXPECT_TRUE(sendchain::initial_chain_key(root, sender) == ck0);

    const auto s = sendchain::step(ck0.bytes());
    EXPECT_TRUE(s.message_key == mac(ck0.bytes(), {label("quenzel/v1/async/msg")}));
    EXPECT_TRUE(s.next_chain_key == mac(ck0.bytes(), {label("quenzel/v1/async/chain")}));

    const auto a = sendchain::msg_aead(s.message_key.bytes());
    EXPECT_TRUE(a.key == mac(s.message_key.bytes(), {label("quenzel/v1/async/enc")}));
    const auto n = mac(s.message_key.bytes(), {label("quenzel/v1/async/nonce")});
    EXPECT_TRUE(std::ranges::equal(a.nonce, n.bytes().first<12>()));

    // The mix-in hashes the bundle identifier before the secret; swapping their order would give a
    // different key.
    EXPECT_TRUE(sendchain::pcs_reseed_key(ck0.bytes(), mixed_secret, bundle_id) ==
                mac(ck0.bytes(), {label("quenzel/v1/async/pcs-mixin"), bundle_id, mixed_secret}));

    // The header used as additional data is version 0x01 followed by the index big-endian: 1 ends
    // in 0x01.
    EXPECT_EQ(sendchain::aad(1), (ByteArray<9>{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(sendchain::aad(0x0102030405060708), (ByteArray<9>{0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

// The chain messages of a sender, rebuilt from the derivations: header, then
// the AEAD of the plaintext under the step's key and nonce with the header as
// additional data; a mix-in re-seeds the key the next step starts from.
TEST(Derivation, MessagesFollowTheDerivations) {
    auto tx = SendChain::from_root(root, sender);
    // The chain key is tracked beside tx, starting from the chain-init derivation.
    SecretArray<32> ck = mac(root, {label("quenzel/v1/async/chain-init"), sender});
    for (std::uint64_t i = 0; i < 4; ++i) {
        // The mix-in comes before message 2 is sealed, so messages 2 and 3 follow the re-seeded
        // key.
        if (i == 2) {
            tx.pcs_mix_in(mixed_secret, bundle_id);
            ck = mac(ck.bytes(), {label("quenzel/v1/async/pcs-mixin"), bundle_id, mixed_secret});
        }
        const auto mk = mac(ck.bytes(), {label("quenzel/v1/async/msg")});
        const auto key = mac(mk.bytes(), {label("quenzel/v1/async/enc")});
        const auto nonce = mac(mk.bytes(), {label("quenzel/v1/async/nonce")});
        const ByteArray<9> header = sendchain::aad(i);
        Bytes expected(header.begin(), header.end());
        // Plaintexts are plain(i + 1), so message 0 carries one byte rather than none.
        const Bytes body = crypto::seal(key.bytes(), nonce.bytes().first<12>(), header, plain(i + 1));
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(*tx.seal_next(plain(i + 1)), expected) << "message " << i;
        ck = mac(ck.bytes(), {label("quenzel/v1/async/chain")});
        // After each seal, the state holds the next chain key and an index one higher.
        EXPECT_EQ(tx.state(), ChainState(ck.expose_copy(), i + 1));
    }
}

}  // namespace
