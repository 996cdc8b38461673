// Writes the seed corpus of every fuzz target: valid inputs, made with the
// library from the fixed parties of fuzz_support.hpp, so that each target
// starts past its outer checks.
//
// Usage: make_corpus OUTDIR
// Creates OUTDIR/<target>/<name> for every target; existing files of the
// same name are overwritten. Every input is deterministic: no random source
// is drawn (the randomized operations are replaced by their twins, or the
// mix is computed here with fixed ephemeral values).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "capi_ops.hpp"
#include "fuzz_support.hpp"
#include "group_fixtures.hpp"
#include "internal/group_state.hpp"
#include "internal/media_internal.hpp"
#include "internal/pqkem_twins.hpp"
#include "internal/record.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/pad.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/sendchain.hpp"
#include "quenzel_core/store.hpp"

using namespace quenzel_core;
using quenzel_fuzz::Bytes;
using quenzel_fuzz::require;

namespace {

namespace fs = std::filesystem;

// Output directory, set once by main before any seed function runs; every `write` resolves against
// it.
fs::path out_root;

// Writes one seed as OUTDIR/target/name, creating the directory as needed, and aborts through
// `require` if the stream fails.
void write(std::string_view target, std::string_view name, ByteView b) {
    const fs::path dir = out_root / target;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    require(f.good(), "writing a seed");
}

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Concatenates views in order; the seeds use it to build flag || header || message and kind ||
// record layouts.
Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Seals `content` as the chain's next message and advances it, so the order of calls on one chain
// fixes each message's index.
Bytes seal_next(sendchain::SendChain& c, std::string_view content) {
    auto m = c.seal_next(text(content));
    require(m.has_value(), "seal_next");
    return *m;
}

// The sender's half of the hybrid mix with fixed ephemeral values, as
// `sender_mix` computes it with drawn ones: header and the 64-byte secret
// X25519(eph, x_pk) || ML-KEM shared secret.
struct FixedMix {
    // Mix header naming the known prekey's bundle id, with the fixed ephemeral public key and the
    // ML-KEM ciphertext.
    prekey::MixHeader header;
    // 64 bytes: the X25519 result in the first 32, the ML-KEM shared secret in the last 32.
    prekey::MixedSecret ss;
};

// `salt` varies both fixed ephemeral inputs, so salts 0 and 1 give two different mixes against the
// same prekey.
FixedMix fixed_mix(const quenzel_fuzz::KnownPrekey& k, std::uint8_t salt) {
    const crypto::X25519Secret eph(quenzel_fuzz::filled<32>(static_cast<std::uint8_t>(0x90 + salt)));
    FixedMix m;
    m.header.bundle_id = k.prekey.id;
    m.header.eph_pk = crypto::x25519_public(eph);
    const auto dh = crypto::x25519_shared(eph, k.x_pk);
    // The encapsulation twin takes a fixed 32-byte seed in place of drawn randomness, so the
    // ciphertext is the same on every run.
    const auto [ct, ss_kem] = pqkem::internal::encapsulate_with(k.ek, quenzel_fuzz::filled<32>(static_cast<std::uint8_t>(0xb0 + salt)));
    m.header.kem_ct = pqkem::ciphertext_to_bytes(ct);
    std::copy(dh.bytes().begin(), dh.bytes().end(), m.ss.mutable_bytes().begin());
    std::copy(ss_kem.bytes().begin(), ss_kem.bytes().end(), m.ss.mutable_bytes().begin() + 32);
    // The recipient side agrees: the seed would be useless otherwise.
    const auto back = prekey::receiver_mix(k.prekey, m.header);
    // Aborts if the receiver side computes a different secret from this header.
    require(back && *back == m.ss, "fixed mix agrees with receiver_mix");
    return m;
}

// Envelope bodies as `compose` builds them, on one sending chain.
Bytes plain_body(sendchain::SendChain& c, std::string_view content) {
    // A plain body is one flag byte followed by the sealed chain message.
    const std::uint8_t flag = offline::flag_plain;
    return cat({ByteView(&flag, 1), seal_next(c, content)});
}

Bytes mixed_body(sendchain::SendChain& c, const FixedMix& m, std::string_view content) {
    // The mix goes into the chain before sealing, so the message sealed right after it is the
    // first under the mixed chain.
    c.pcs_mix_in(m.ss.bytes(), m.header.bundle_id);
    const std::uint8_t flag = offline::flag_mixed;
    return cat({ByteView(&flag, 1), m.header.to_bytes(), seal_next(c, content)});
}

Bytes seq_be(std::uint64_t seq) {
    Bytes b;
    quenzel_fuzz::append_u64_be(b, seq);
    return b;
}

// The envelope is the seq as 8 big-endian bytes, then the padded body sealed under a key from the
// root and sender id; the nonce comes from that key and the seq, and the seq bytes go to
// `seal_append` as well.
Bytes seal_envelope(std::uint64_t seq, ByteView body) {
    const SecretArray<32> env_key = offline::envelope_key(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    Bytes envelope = seq_be(seq);
    crypto::seal_append(env_key.bytes(), offline::env_nonce(env_key.bytes(), seq), seq_be(seq), *pad::pad(body), envelope);
    return envelope;
}

// Seeds for the receiving-chain target: a leading mode byte (0 for a chain from the root, 1 for a
// restored one), then u16-framed messages.
void chain_seeds() {
    {
        auto tx = sendchain::SendChain::from_root(quenzel_fuzz::root, quenzel_fuzz::sender_id);
        const Bytes m0 = seal_next(tx, "first"), m1 = seal_next(tx, ""), m2 = seal_next(tx, "third");
        const Bytes m3 = seal_next(tx, "4"), m4 = seal_next(tx, "5"), m5 = seal_next(tx, "six");
        const std::uint8_t fresh = 0;
        write("recvchain_open", "in_order", cat({ByteView(&fresh, 1), quenzel_fuzz::join_records(std::vector<Bytes>{m0, m1, m2})}));
        // Messages at indexes 5 and 2 appear twice, so the seed reaches both the skipped-key path
        // and the replay path.
        write("recvchain_open", "out_of_order",
              cat({ByteView(&fresh, 1), quenzel_fuzz::join_records(std::vector<Bytes>{m5, m2, m5, m0, m4, m2})}));
    }
    {
        // Sender and receiver start from the same saved key and index 1000, and both take the same
        // mix, so their chains stay in step.
        auto tx = sendchain::SendChain::from_state(quenzel_fuzz::saved_ck, quenzel_fuzz::saved_index);
        tx.pcs_mix_in(quenzel_fuzz::mix_secret, quenzel_fuzz::mix_bundle_id);
        const Bytes m0 = seal_next(tx, "restored"), m1 = seal_next(tx, "x"), m2 = seal_next(tx, "");
        const std::uint8_t restored = 1;
        auto rx = sendchain::RecvChain::from_state(quenzel_fuzz::saved_ck, quenzel_fuzz::saved_index);
        rx.pcs_mix_in(quenzel_fuzz::mix_secret, quenzel_fuzz::mix_bundle_id);
        // Opening index 2 before index 0 checks that the restored seed is valid when its messages
        // arrive out of order.
        require(rx.open(m2).has_value() && rx.open(m0).has_value(), "restored seeds open");
        write("recvchain_open", "restored", cat({ByteView(&restored, 1), quenzel_fuzz::join_records(std::vector<Bytes>{m2, m0, m1})}));
    }
}

// b0 to b4 come from one sending chain, so their chain indexes run 0 to 4; b2 and b4 each carry a
// mix against the same known prekey.
void offline_seeds(const quenzel_fuzz::KnownPrekey& k) {
    auto tx = sendchain::SendChain::from_root(quenzel_fuzz::root, quenzel_fuzz::sender_id);
    const Bytes b0 = plain_body(tx, "hello");
    const Bytes b1 = plain_body(tx, "");
    const Bytes b2 = mixed_body(tx, fixed_mix(k, 0), "mixed");
    const Bytes b3 = plain_body(tx, "after the mix");
    const Bytes b4 = mixed_body(tx, fixed_mix(k, 1), "second mix, prekey already used");

    {
        // The seeds open: in order on one recipient that holds the prekey.
        offline::RecipientOffline rx(quenzel_fuzz::root, quenzel_fuzz::sender_id);
        // The prekey is cloned because the recipient takes ownership of it and the original is
        // still needed for later seeds.
        rx.store_prekey(k.prekey.clone());
        std::uint64_t seq = 0;
        for (const Bytes* b : {&b0, &b1, &b2, &b3}) require(rx.ingest(seal_envelope(seq++, *b)).has_value(), "seed ingests");
        // b4 names the prekey that b2 has already consumed, so it must fail as UnknownPrekey.
        require(rx.ingest(seal_envelope(seq, b4)) == std::unexpected(offline::OfflineError::UnknownPrekey()),
                "second mix names a used prekey");
    }
    write("ingest_envelope", "plain", seal_envelope(0, b0));
    write("ingest_envelope", "plain_empty_at_1", seal_envelope(1, b1));
    // Envelope seq 0 wraps the body sealed at chain index 1, so the envelope layer and the chain
    // layer disagree on position.
    write("ingest_envelope", "plain_at_0_with_index_1", seal_envelope(0, b1));
    write("ingest_envelope", "mixed_at_2", seal_envelope(2, b2));

    // Records for the ingest_body target: the seq as 8 big-endian bytes, then a body with no
    // envelope sealing.
    const auto rec = [](std::uint64_t seq, const Bytes& body) { return cat({seq_be(seq), body}); };
    write("ingest_body", "in_order", quenzel_fuzz::join_records(std::vector<Bytes>{rec(0, b0), rec(1, b1), rec(2, b2), rec(3, b3), rec(4, b4)}));
    // Seq 1 is taken first, then 0 fills the gap, then 1 comes again as a replay.
    write("ingest_body", "skip_then_fill", quenzel_fuzz::join_records(std::vector<Bytes>{rec(1, b1), rec(0, b0), rec(1, b1)}));
    write("ingest_body", "mixed_first", quenzel_fuzz::join_records(std::vector<Bytes>{rec(2, b2), rec(0, b0), rec(2, b2)}));
    const std::uint8_t flag_only = offline::flag_plain;
    // A mixed body around an old chain message (index 0) after index 1 has
    // opened: a skipped key for 0 is stored, and the body must still be
    // refused as Chain(Replay) with the prekey kept.
    const Bytes stale = cat({Bytes{offline::flag_mixed}, fixed_mix(k, 0).header.to_bytes(), ByteView(b0).subspan(1)});
    {
        offline::RecipientOffline rx(quenzel_fuzz::root, quenzel_fuzz::sender_id);
        rx.store_prekey(k.prekey.clone());
        require(rx.ingest(seal_envelope(1, b1)).has_value(), "seed ingests");
        require(rx.ingest(seal_envelope(0, stale)) ==
                    std::unexpected(offline::OfflineError::Chain(sendchain::AsyncError::Replay)),
                "stale mixed body is a replay");
        // The refusal comes before the prekey is used, so the prekey stays stored.
        require(rx.has_prekey(k.prekey.id), "stale mixed body keeps the prekey");
    }
    write("ingest_body", "stale_mixed",
          quenzel_fuzz::join_records(std::vector<Bytes>{rec(1, b1), rec(0, stale), rec(0, b0), rec(2, b2)}));
    // A body made of the plain flag byte alone, with no chain message after it.
    write("ingest_body", "flag_only", quenzel_fuzz::join_records(std::vector<Bytes>{rec(0, Bytes{flag_only})}));
}

// Builds the signature by hand from the field layout in the comment below, then aborts unless
// `verify` accepts it at `now`, so the seed matches the library's own signing bytes.
Bytes sign_bundle(prekey::PrekeyBundle& b, const identity::Identity& id) {
    // The signed bytes: label, id, x_pk, kem_ek, expiry (big-endian), with
    // nothing between them.
    Bytes expiry_be;
    quenzel_fuzz::append_u64_be(expiry_be, b.expiry);
    b.sig = id.sign(cat({text("quenzel/v1/prekey-bundle"), b.id, b.x_pk, b.kem_ek, expiry_be}));
    require(b.verify(id.public_key(), quenzel_fuzz::now), "seed bundle verifies");
    return b.to_bytes();
}

void prekey_seeds(const quenzel_fuzz::KnownPrekey& k) {
    // Identity built from a fixed seed, so the signature bytes are the same on every run.
    const auto id = identity::Identity::from_seed(quenzel_fuzz::filled<32>(0x21));
    prekey::PrekeyBundle b;
    b.id = k.prekey.id;
    b.x_pk = k.x_pk;
    b.kem_ek = pqkem::encapsulation_key_to_bytes(k.ek);
    b.expiry = k.prekey.expiry;
    write("prekey_bundle", "signed", sign_bundle(b, id));
    // The target verifies every bundle under its own x_pk bytes; with the
    // identity key in that field the seed verifies there, and mutations
    // start from a signature that holds.
    b.x_pk = id.public_key();
    write("prekey_bundle", "self_signed", sign_bundle(b, id));

    write("mix_header", "known", fixed_mix(k, 0).header.to_bytes());
    prekey::MixHeader foreign = fixed_mix(k, 1).header;
    // Same valid header with a bundle id the recipient does not hold.
    foreign.bundle_id = quenzel_fuzz::filled<16>(0xee);
    write("mix_header", "foreign_id", foreign.to_bytes());

    write("one_time_prekey", "known", k.prekey.to_bytes().bytes());
}

// Snapshot seeds for `restore` and a seed for the cursor target, all built from the same root and
// party ids.
void outbox_seeds(const quenzel_fuzz::KnownPrekey& k) {
    outbox::OfflineChannel fresh(quenzel_fuzz::root, quenzel_fuzz::sender_id, quenzel_fuzz::peer_id);
    write("restore", "fresh", fresh.snapshot().bytes());
    // Two items are queued, one of them with empty content, so the second snapshot holds a
    // non-empty outbox.
    require(fresh.queue_envelope(text("one")).has_value() && fresh.queue_envelope(text("")).has_value(), "queue");
    write("restore", "two_items", fresh.snapshot().bytes());

    // Hand-assembled (the channel offers no way to store prekeys or mark
    // delivery): three prekey records, the second expired at `now` and the
    // third repeating the first's identifier; items marked 0, 1 and 2.
    Bytes s{outbox::snapshot_version};
    const auto put_key = [&s](std::uint8_t first) {
        const auto key = quenzel_fuzz::filled<32>(first);
        s.insert(s.end(), key.begin(), key.end());
    };
    put_key(0x01);
    quenzel_fuzz::append_u64_be(s, 7);
    put_key(0x02);
    quenzel_fuzz::append_u64_be(s, 3);
    // Prekey count 3, then the three records back to back; the expired one gets its own id 0x02..
    // so only the third record repeats an id.
    quenzel_fuzz::append_u32_be(s, 3);
    prekey::OneTimePrekey expired = k.prekey.clone();
    expired.id = quenzel_fuzz::filled<16>(0x02);
    expired.expiry = quenzel_fuzz::now;
    for (const prekey::OneTimePrekey* p : std::initializer_list<const prekey::OneTimePrekey*>{&k.prekey, &expired, &k.prekey}) {
        const SecretBytes r = p->to_bytes();
        s.insert(s.end(), r.bytes().begin(), r.bytes().end());
    }
    // Item count 3; each item is seq, mark byte, u32 length and a blob of 10 × mark bytes, so the
    // blobs are 0, 10 and 20 bytes long.
    quenzel_fuzz::append_u32_be(s, 3);
    for (std::uint8_t mark = 0; mark < 3; ++mark) {
        quenzel_fuzz::append_u64_be(s, mark);
        s.push_back(mark);
        const Bytes blob(static_cast<std::size_t>(10 * mark), mark);
        quenzel_fuzz::append_u32_be(s, static_cast<std::uint32_t>(blob.size()));
        s.insert(s.end(), blob.begin(), blob.end());
    }
    // The seed is written only after this check passes, so a layout error shows up here and not in
    // the fuzzer.
    require(outbox::OfflineChannel::restore(quenzel_fuzz::root, quenzel_fuzz::sender_id, quenzel_fuzz::peer_id,
                                            quenzel_fuzz::now, s)
                .has_value(),
            "hand-assembled snapshot restores");
    write("restore", "prekeys_and_marks", s);

    // Cursor: k || program || buffer. A program of every operation, with a
    // take of 2 and a take of SIZE_MAX - 0 (top bit set).
    const Bytes program{1, 2, 3, 4, 0, 0, 2, 0x80, 0, 0, 5, 1, 1};
    // The leading k is the program length, 13 here, so the target knows where the program ends and
    // the buffer begins.
    Bytes cur{static_cast<std::uint8_t>(program.size())};
    cur.insert(cur.end(), program.begin(), program.end());
    // The first 64 bytes of the hand-assembled snapshot serve as the cursor's buffer.
    cur.insert(cur.end(), s.begin(), s.begin() + 64);
    write("cursor", "every_op", cur);
}

void media_seeds() {
    // The key, media id and expiry are fixed and the plaintext is `n` copies of one byte, so each
    // salt gives the same ciphertext on every run.
    const auto make = [](std::uint8_t salt, std::size_t n, std::string_view mime) {
        const Bytes plain(n, static_cast<std::uint8_t>('a' + salt));
        auto r = media::internal::encrypt_media_with(SecretArray<32>(quenzel_fuzz::filled<32>(salt)),
                                                     quenzel_fuzz::filled<16>(static_cast<std::uint8_t>(0x80 + salt)),
                                                     plain, mime, 1'800'000'000);
        require(r.has_value(), "encrypt_media_with");
        return std::move(*r);
    };
    // decrypt_media input: a mode byte, the serialized manifest, then each sealed chunk framed by
    // a u32 big-endian length.
    const auto decrypt_seed = [](const media::EncryptedMedia& e, std::uint8_t mode) {
        Bytes in{mode};
        const SecretBytes m = *e.manifest.to_bytes();
        in.insert(in.end(), m.bytes().begin(), m.bytes().end());
        for (const Bytes& c : e.chunks) {
            quenzel_fuzz::append_u32_be(in, static_cast<std::uint32_t>(c.size()));
            in.insert(in.end(), c.begin(), c.end());
        }
        return in;
    };

    const auto empty = make(0, 0, "");
    const auto small = make(1, 5, "image/png");
    // One byte more than a chunk, so the plaintext needs a second chunk that holds a single byte.
    const auto two = make(2, media::chunk_size + 1, "video/mp4");
    const auto wide = make(3, 1, "text/plain; charset=utf-8; name=\xc3\xa9t\xc3\xa9");
    write("manifest", "empty_mime", empty.manifest.to_bytes()->bytes());
    write("manifest", "image_png", small.manifest.to_bytes()->bytes());
    write("manifest", "utf8_mime", wide.manifest.to_bytes()->bytes());
    // A MIME string of exactly `max_mime_len` characters, the longest the limit allows.
    write("manifest", "mime_64", make(4, 0, std::string(media::max_mime_len, 'm')).manifest.to_bytes()->bytes());

    write("decrypt_media", "empty", decrypt_seed(empty, 0));
    write("decrypt_media", "small", decrypt_seed(small, 0));
    write("decrypt_media", "small_fixed_digest", decrypt_seed(small, 1));
    write("decrypt_media", "two_chunks", decrypt_seed(two, 0));
}

void pad_seeds() {
    write("unpad", "frame_of_empty", *pad::pad({}));
    write("unpad", "frame_of_text", *pad::pad(text("some content")));
    // Hand-made frame: u32 big-endian length 5 followed by exactly five content bytes.
    write("unpad", "exact_five", Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'});
    // The length field is all ones but only one byte follows it.
    write("unpad", "claims_too_much", Bytes{0xff, 0xff, 0xff, 0xff, 0});
}

// Programs for the C interface's call-sequence target: an exchange with a
// prekey mix, a snapshot restored into another slot, and media.
void capi_seeds() {
    namespace ops = quenzel_fuzz::capi;
    // Writes operands in the order the target reads them: `op` is one opcode byte, `u64` is 8
    // big-endian bytes, `str` is a u16 big-endian length and then the bytes.
    struct Program {
        Bytes b;
        Program& op(ops::Op o) { return u8(o); }
        Program& u8(std::uint8_t v) { b.push_back(v); return *this; }
        Program& u64(std::uint64_t v) { quenzel_fuzz::append_u64_be(b, v); return *this; }
        Program& str(std::string_view s) {
            u8(static_cast<std::uint8_t>(s.size() >> 8)).u8(static_cast<std::uint8_t>(s.size()));
            b.insert(b.end(), s.begin(), s.end());
            return *this;
        }
    };
    Program p;
    // Slots 0 and 1 are the two parties, one even and one odd, and face each other.
    p.op(ops::channel_new).u8(0).op(ops::channel_new).u8(1);
    // Flags 0: no bundle, seq requested, no envelope returned; the trailing 0 is the bundle slot,
    // read but not used.
    p.op(ops::channel_queue).u8(0).str("hello").u8(0);
    p.op(ops::channel_carry).u8(0).u8(0).u8(1);
    p.op(ops::identity_new).u8(0);
    for (int i = 0; i < 32; ++i) p.u8(static_cast<std::uint8_t>(i));
    p.op(ops::identity_use).u8(0).u8(0).str("sign me");
    // Slot 1 publishes a bundle into bundle slot 0, signed by identity slot 0, and prunes at time
    // 0.
    p.op(ops::channel_prekeys).u8(1).u8(0).u8(0).u64(quenzel_fuzz::prekey_expiry).u64(0);
    p.op(ops::bundle_check).u8(0).u8(0).u64(quenzel_fuzz::now);
    // Flag bit 0 set: the queue uses bundle slot 0, so this envelope carries the mix.
    p.op(ops::channel_queue).u8(0).str("mixed").u8(1).u8(0);
    // Pending index 1, because the first envelope stays in slot 0's outbox until it is marked and
    // dropped in the next step.
    p.op(ops::channel_carry).u8(0).u8(1).u8(1);
    p.op(ops::channel_outbox).u8(0).u64(0);
    // Slot 3 is odd, so the restore rebuilds party 1's channel there from its snapshot.
    p.op(ops::channel_snapshot).u8(1).u8(3).u64(quenzel_fuzz::now);
    p.op(ops::channel_queue).u8(0).str("after the restore").u8(0);
    // The envelope goes to the restored copy in slot 3, so it has to open from the snapshot's
    // state.
    p.op(ops::channel_carry).u8(0).u8(1).u8(3);
    write("capi_calls", "exchange", p.b);

    Program m;
    m.op(ops::media_encrypt).u8(0).str("picture bytes").str("image/png").u64(7);
    m.op(ops::media_decrypt).u8(0).str(std::string_view("\0", 1)).u64(3);
    // Releases kind 3 (manifest) in slot 0, then asks for the text of status 8.
    m.op(ops::release).u8(3).u8(0).op(ops::status_text).u64(8);
    write("capi_calls", "media", m.b);

    Program g;
    // Two members of one group, slots 0 and 1, with flags 0 for the same group id and epoch 0.
    g.op(ops::group_new).u8(0).u8(0).u8(0).op(ops::group_new).u8(1).u8(0).u8(0);
    g.op(ops::group_hand).u8(0).u8(1).op(ops::group_hand).u8(1).u8(0);
    g.op(ops::group_encrypt).u8(0).str("hello, group");
    // Flag bit 0 clear: slot 1 decrypts the message kept with slot 0, and the empty string fills
    // the unused bytes operand.
    g.op(ops::group_decrypt).u8(1).u8(0).u8(0).str("");
    // Slot 1's session is copied into slot 3 before slot 0 takes the group_key step with flags 1,
    // the remove bit.
    g.op(ops::group_snapshot).u8(1).u8(3).op(ops::group_key).u8(0).u8(1);
    // The restored copy in slot 3 decrypts the message slot 0 encrypts after the removal.
    g.op(ops::group_encrypt).u8(0).str("after the removal").op(ops::group_decrypt).u8(3).u8(0).u8(0).str("");
    // 128 bytes: local key, local id, remote key and remote id, 32 bytes each.
    g.op(ops::safety).str(std::string(128, 'k'));
    write("capi_calls", "group", g.b);
}


// Group targets: descriptions of messages alice sends (flags || index || frame),
// real messages as raw records, real records for `add`, snapshots.
void group_seeds() {
    namespace fx = quenzel_fuzz::group_fx;
    // A description is one flags byte, the index as 8 big-endian bytes, then a padded frame; the
    // target builds alice's message from it with the fixture keys.
    const auto described = [](std::uint8_t flags, std::uint64_t index, const Bytes& frame) {
        Bytes r{flags};
        quenzel_fuzz::append_u64_be(r, index);
        r.insert(r.end(), frame.begin(), frame.end());
        return r;
    };
    // f1 pads 300 bytes of content, so its frame differs in length from f0's.
    const Bytes f0 = *pad::pad(text("group hello")), f1 = *pad::pad(Bytes(300, 0x61));
    write("group_decrypt", "in_order",
          quenzel_fuzz::join_records(std::vector<Bytes>{described(0, 0, f0), described(0, 1, f1), described(1, 0, f0)}));
    // Index 5 comes twice and index 3 comes with two different flags bytes, so the seed holds a
    // repeat and a gap.
    write("group_decrypt", "out_of_order",
          quenzel_fuzz::join_records(std::vector<Bytes>{described(0, 5, f0), described(0, 2, f0), described(0, 5, f0), described(2, 3, f0), described(4, 3, f0)}));

    auto a = fx::alice_at(0);
    auto c = quenzel_core::group::internal::create_with(fx::group_id, fx::carol, 0, fx::randomness(fx::carol_salt));
    std::vector<Bytes> raw;
    for (const char* m : {"first", "", "third"}) {
        // Each raw record is the byte 8 followed by a real sealed message; the check below
        // decrypts only the part after that byte.
        Bytes r{8};
        const auto sealed = a.encrypt(text(m));
        require(sealed.has_value(), "group encrypt");
        r.insert(r.end(), sealed->begin(), sealed->end());
        raw.push_back(r);
    }
    {
        Bytes r{8};
        const auto sealed = c.encrypt(text("from carol"));
        require(sealed.has_value(), "group encrypt");
        r.insert(r.end(), sealed->begin(), sealed->end());
        raw.push_back(r);
    }
    {
        auto rx = fx::receiver();
        // A fresh receiver must open each message, alice's and carol's, before the seed is
        // written.
        for (const Bytes& r : raw) require(rx.decrypt(ByteView(r).subspan(1)).has_value(), "seed message opens");
    }
    // raw[2] comes first and again last, so the seed covers skipping ahead, filling gaps and a
    // replay.
    write("group_decrypt", "raw_messages", quenzel_fuzz::join_records(std::vector<Bytes>{raw[2], raw[0], raw[3], raw[1], raw[2]}));

    // Prefixes a record with one byte, `who`, which the group_add target reads ahead of the
    // record.
    const auto from = [](std::uint8_t who, const Bytes& record) { Bytes r{who}; r.insert(r.end(), record.begin(), record.end()); return r; };
    // Carol's session created at epoch 5 with other randomness, so its record differs from the one
    // the receiver already holds.
    auto d = quenzel_core::group::internal::create_with(fx::group_id, fx::carol, 5, fx::randomness(9));
    // `a` has sealed three messages since its epoch-0 record was taken, so its record is a later
    // point on the same chain.
    write("group_add", "records",
          quenzel_fuzz::join_records(std::vector<Bytes>{from(0, fx::record_of(fx::alice_at(0))), from(1, fx::record_of(d)),
                                                        from(0, fx::record_of(a)), from(2, fx::record_of(a))}));
    // A sender id the receiver has never seen.
    auto e = quenzel_core::group::internal::create_with(fx::group_id, quenzel_fuzz::filled<32>(0x33), 0, fx::randomness(10));
    write("group_add", "new_sender", quenzel_fuzz::join_records(std::vector<Bytes>{from(0x33, fx::record_of(e))}));

    auto rx = fx::receiver();
    write("group_restore", "fresh_receiver", rx.snapshot().bytes());
    // Opening index 2 before index 0 leaves the receiver holding skipped-key state, which the next
    // snapshot captures.
    for (std::size_t i : {2u, 0u}) require(rx.decrypt(ByteView(raw[i]).subspan(1)).has_value(), "seed message opens");
    write("group_restore", "stored_keys", rx.snapshot().bytes());
    write("group_restore", "sender", a.snapshot().bytes());
}

}  // namespace

// A populated store file (checkpointed, no WAL) and the plaintexts of its
// record kinds, for the store targets.
void store_seeds() {
    namespace rec = quenzel_core::store::internal;
    namespace fx = quenzel_fuzz::group_fx;
    // Built under OUTDIR and removed after reading, so only the copied bytes stay as a seed.
    const fs::path tmp = out_root / "store_file.tmp";
    for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(tmp.string() + sfx);
    {
        auto s = store::Store::open(tmp.string(), quenzel_fuzz::store_key);
        require(s.has_value(), "store open");
        // Mirror channels "a" and "b", local and peer ids swapped, so an envelope queued on "a"
        // opens on "b".
        require(s->create_channel("a", quenzel_fuzz::root, quenzel_fuzz::sender_id, quenzel_fuzz::peer_id).has_value(),
                "store channel");
        require(s->create_channel("b", quenzel_fuzz::root, quenzel_fuzz::peer_id, quenzel_fuzz::sender_id).has_value(),
                "store channel");
        const auto q = s->queue("a", text("seed content"));
        require(q.has_value() && s->ingest("b", q->envelope).has_value(), "store queue and ingest");
        // A second queued item stays pending and a prekey is published on "b", so the file holds
        // both kinds of row.
        require(s->queue("a", text("pending")).has_value() && s->publish_prekey("b", quenzel_fuzz::prekey_expiry).has_value(),
                "store queue and prekey");
        // A group (own id: the store's local id on "a") holding bob's sender
        // key, taken over "a", with keys stored by an out-of-order message,
        // one opened content and one message held for carol's record.
        require(s->create_group("g", fx::group_id, quenzel_fuzz::sender_id).has_value(), "store group");
        auto bob = quenzel_core::group::internal::create_with(fx::group_id, fx::bob, 0, fx::randomness(fx::bob_salt));
        require(s->add_group_record("g", "a", fx::record_of(bob)).has_value(), "store group record");
        auto carol = quenzel_core::group::internal::create_with(fx::group_id, fx::carol, 0, fx::randomness(fx::carol_salt));
        const auto b0 = bob.encrypt(text("b0")), b1 = bob.encrypt(text("b1")), b2 = bob.encrypt(text("b2"));
        const auto c0 = carol.encrypt(text("c0"));
        require(b0 && b1 && b2 && c0, "group seed messages");
        // b2 is decrypted before b0 and b1, so keys for indexes 0 and 1 are stored and the content
        // comes back as an inbox item.
        const auto opened = s->group_decrypt("g", *b2);
        require(opened && opened->item, "store group decrypt");
        // The group holds no record of carol's, so her message is kept as held and not opened.
        const auto held = s->group_decrypt("g", *c0);
        require(held && held->held, "store group hold");
    }
    // Read after the inner scope has closed the store, so the file holds everything written above.
    std::ifstream f(tmp, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    write("store_file", "populated", file);
    fs::remove(tmp);

    rec::Head h;
    h.name = "a";
    h.receiving_state = sendchain::RecvChain::from_root(quenzel_fuzz::root, quenzel_fuzz::peer_id).export_state();
    const SecretBytes head = h.to_bytes();
    // Each store_record seed is one kind byte (0 head, 1 root, 2 outbox, 3 group head, 4 sender, 5
    // held) followed by the record's plaintext.
    write("store_record", "head", cat({Bytes{0}, head.bytes()}));
    write("store_record", "root", cat({Bytes{1}, rec::RootRecord{}.to_bytes()}));
    // Outbox row with seq 7, flag true and a 280-byte blob.
    const Bytes row = rec::OutboxRow::encode(7, true, Bytes(280, 0x33));
    write("store_record", "outbox", cat({Bytes{2}, row}));

    // A group's rows as the store writes them, for bob (the store_record
    // target's own id): the head with his own part, alice's part with keys
    // stored by an out-of-order message (two epochs), carol's, a held message.
    auto rx = fx::receiver();
    auto alice = fx::alice_at(0);
    const auto a0 = alice.encrypt(text("a0")), a1 = alice.encrypt(text("a1")), a2 = alice.encrypt(text("a2"));
    // Only a2 is decrypted, so alice's part holds stored keys for indexes 0 and 1.
    require(a0 && a1 && a2 && rx.decrypt(*a2).has_value(), "group seed messages");
    rec::GroupHead gh;
    gh.next_row = 4;
    gh.rows = 3;
    gh.name = "g";
    gh.session = rx.own_part();
    write("store_record", "group_head", cat({Bytes{3}, gh.to_bytes().bytes()}));
    const auto alice_part = rx.sender_part(fx::alice), carol_part = rx.sender_part(fx::carol);
    require(alice_part && carol_part, "sender parts");
    write("store_record", "sender_stored_keys", cat({Bytes{4}, alice_part->bytes()}));
    write("store_record", "sender", cat({Bytes{4}, carol_part->bytes()}));
    // a0 has not been decrypted by `rx`, so it can stand as a held message.
    write("store_record", "held", cat({Bytes{5}, *a0}));
}

int main(int argc, char** argv) {
    // Needs exactly one argument, the output directory; otherwise it prints usage and exits with
    // status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    out_root = argv[1];
    // The known prekey is built once here and passed to every seed function that mixes with it or
    // stores it.
    const auto k = quenzel_fuzz::make_known_prekey();
    chain_seeds();
    offline_seeds(k);
    prekey_seeds(k);
    outbox_seeds(k);
    media_seeds();
    pad_seeds();
    store_seeds();
    capi_seeds();
    group_seeds();
    return 0;
}
