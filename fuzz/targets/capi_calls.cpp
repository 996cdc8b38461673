// The C interface driven by arbitrary call sequences (format: ../capi_ops.hpp).
//
// The program keeps tables of live handles; a freed handle's slot becomes
// NULL, so every handle passed is NULL or live. Pointer arguments are NULL
// or point at buffers really as long as the length passed. Asserted after
// every call:
//   - the status is one of the interface's (its text is not "Unknown");
//   - a handle or buffer output is set exactly when the status is OK;
//   - NULL where a pointer is required gives InvalidArgument;
//   - byte forms the interface accepts (bundles, manifests) give back the
//     same bytes, and every snapshot it makes restores;
//   - media it encrypts decrypts to the plaintext, and an envelope carried
//     to the peer either opens or is refused with an envelope status;
//   - group calls give OK or a group refusal; a group message has the size
//     its content gives; a record handed to another member is taken or
//     refused only for a reason a real record can have; group snapshots
//     restore to the same bytes; safety numbers are symmetric, 60 digits,
//     and a scanned code matches only the other side's.
// Memory errors and leaks are the sanitizers' to find.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "../capi_ops.hpp"
#include "../fuzz_support.hpp"
#include "quenzel.h"

using quenzel_fuzz::require;
namespace ops = quenzel_fuzz::capi;

namespace {

// Cursor over the fuzz input. Reads past the end give zero bytes instead of failing, so every step
// can decode its arguments from any tail, however short.
class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    [[nodiscard]] bool done() const { return o_ >= n_; }
    // At the end this returns 0 without advancing. The offset therefore never passes n_.
    std::uint8_t u8() { return o_ < n_ ? d_[o_++] : 0; }
    // Reduces a byte modulo the table size, so every index it gives is valid for each of Program's
    // slot arrays.
    unsigned slot() { return u8() % ops::slots; }
    // Big-endian, first byte most significant. If only the single byte 0x05 remains, the missing
    // seven read as zero and the value is 0x0500000000000000.
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | u8();
        return v;
    }
    // A byte string of the length the input asks for, clamped to what is
    // left; the pointer is into the input itself (NULL when empty).
    std::pair<const std::uint8_t*, std::size_t> bytes() {
        // Length is two bytes, big-endian: 0x01 0x02 asks for 258 bytes.
        std::size_t len = static_cast<std::size_t>(u8()) << 8;
        len |= u8();
        // Clamps to the bytes remaining; the inner min keeps the subtraction from wrapping. With
        // 10 bytes left, a request for 258 becomes 10.
        len = std::min(len, n_ - std::min(o_, n_));
        // A zero length yields a NULL pointer, so the interface calls see NULL paired with length
        // 0 whenever the input runs out.
        const std::uint8_t* p = len ? d_ + o_ : nullptr;
        o_ += len;
        return {p, len};
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    // Read offset. It only grows, and never beyond n_, because u8 stops at the end and bytes
    // clamps its length.
    std::size_t o_ = 0;
};

// Fixed 32-byte inputs shared by every step; each channel and group constructor below draws its
// root and both member ids from these three arrays, so channels made in different slots differ
// only in the order the two ids are passed.
constexpr std::array<std::uint8_t, 32> root = quenzel_fuzz::root;
constexpr std::array<std::uint8_t, 32> id_a = quenzel_fuzz::sender_id;
constexpr std::array<std::uint8_t, 32> id_b = quenzel_fuzz::peer_id;

// Relies on qz_status_text giving the text "Unknown" for any value outside the status enum.
void known(qz_status s) { require(std::strcmp(qz_status_text(s), "Unknown") != 0, "status outside the enum"); }

template <class H>
void handle_out(qz_status s, H* h) {
    known(s);
    // Success and a non-NULL handle must go together. A refusal that still hands back a handle
    // fails here, and so does a success that returns none.
    require((s == QZ_OK) == (h != nullptr), "handle output set on refusal, or missing on success");
}

// On a refusal the buffer must stay empty. On any status, data and length must agree, so success
// with an empty buffer (NULL, 0) is allowed.
void buffer_out(qz_status s, const qz_buffer& b) {
    known(s);
    require(s == QZ_OK || (b.data == nullptr && b.len == 0), "buffer output set on refusal");
    require((b.data == nullptr) == (b.len == 0), "buffer data and length disagree");
}

// The byte form a parsed handle gives back is exactly the one it came from.
template <class H>
void same_bytes(const H* h, qz_status (*to_bytes)(const H*, qz_buffer*), const std::uint8_t* p, std::size_t len,
                const char* what) {
    // Serializes the handle again and compares it with the bytes it was built from. memcmp is
    // skipped at length 0 because p may then be NULL. Used for bundles, manifests and group
    // snapshots.
    qz_buffer again{};
    require(to_bytes(h, &again) == QZ_OK && again.len == len && (len == 0 || std::memcmp(again.data, p, len) == 0),
            what);
    qz_buffer_free(&again);
}

// The statuses a group add or decrypt may give for bytes that are not a valid record or message.
bool group_refusal(qz_status s) {
    switch (s) {
        case QZ_MALFORMED: case QZ_WRONG_GROUP: case QZ_WRONG_SENDER: case QZ_UNKNOWN_SENDER: case QZ_UNKNOWN_EPOCH:
        case QZ_BAD_SIGNATURE: case QZ_CHAIN_REPLAY: case QZ_CHAIN_TOO_MANY_SKIPPED: case QZ_CHAIN_DECRYPT:
        case QZ_TOO_LARGE: case QZ_CONFLICT: case QZ_STALE_EPOCH: case QZ_TOO_MANY_MEMBERS: case QZ_EXHAUSTED:
            return true;
        default:
            return false;
    }
}

// The statuses ingesting an envelope may give when it is refused.
bool envelope_refusal(qz_status s) {
    return s == QZ_MALFORMED || s == QZ_UNKNOWN_PREKEY || s == QZ_CHAIN_MALFORMED || s == QZ_CHAIN_REPLAY ||
           s == QZ_CHAIN_TOO_MANY_SKIPPED || s == QZ_CHAIN_DECRYPT;
}

// Owns everything one input creates. Each table is indexed by Reader::slot, and put swaps a new
// handle into a slot and frees the one it displaces. The destructor releases all of it once the
// input is consumed.
struct Program {
    std::array<qz_identity*, ops::slots> ids{};
    std::array<qz_bundle*, ops::slots> bundles{};
    std::array<qz_channel*, ops::slots> channels{};
    std::array<qz_manifest*, ops::slots> manifests{};
    // Chunks of the media each manifest slot was made with (empty if parsed).
    std::array<qz_buffer, ops::slots> chunks{};
    std::array<qz_group*, ops::slots> groups{};
    // The last message each group slot encrypted.
    std::array<qz_buffer, ops::slots> group_msgs{};
    // Each group slot's own member id where this program knows it: set by
    // create, carried by snapshot and restore, unknown after a restore from
    // fuzzed bytes (any id may be inside).
    std::array<const std::uint8_t*, ops::slots> group_self{};

    // Runs once per input and frees every slot in every table, including the two buffer tables.
    ~Program() {
        for (auto* h : ids) qz_identity_free(h);
        for (auto* h : bundles) qz_bundle_free(h);
        for (auto* h : channels) qz_channel_free(h);
        for (auto* h : manifests) qz_manifest_free(h);
        for (auto& b : chunks) qz_buffer_free(&b);
        for (auto* h : groups) qz_group_free(h);
        for (auto& b : group_msgs) qz_buffer_free(&b);
    }

    // Stores the new handle first, then frees the old one. Passing nullptr empties the slot, which
    // is how the release step drops a handle.
    void put(qz_identity*& slot, qz_identity* h) { qz_identity_free(std::exchange(slot, h)); }
    void put(qz_bundle*& slot, qz_bundle* h) { qz_bundle_free(std::exchange(slot, h)); }
    void put(qz_channel*& slot, qz_channel* h) { qz_channel_free(std::exchange(slot, h)); }
    void put(qz_manifest*& slot, qz_manifest* h) { qz_manifest_free(std::exchange(slot, h)); }
    void put(qz_group*& slot, qz_group* h) { qz_group_free(std::exchange(slot, h)); }

    void step(Reader& in);
};

// Runs one operation: the opcode byte modulo op_count picks a case, and that case reads its own
// arguments from the reader. Every step consumes at least the opcode byte while input remains.
void Program::step(Reader& in) {
    switch (in.u8() % ops::op_count) {
        // Builds an identity from 32 input bytes. On success it replaces the one in the slot; on
        // refusal the slot keeps its old identity.
        case ops::identity_new: {
            const unsigned s = in.slot();
            std::array<std::uint8_t, 32> seed{};
            for (auto& b : seed) b = in.u8();
            qz_identity* h = nullptr;
            const qz_status st = qz_identity_from_seed(seed.data(), &h);
            handle_out(st, h);
            if (h) put(ids[s], h);
            break;
        }
        case ops::identity_use: {
            qz_identity* id = ids[in.slot()];
            const std::uint8_t flags = in.u8();
            auto [msg, len] = in.bytes();
            std::array<std::uint8_t, 32> pk{};
            std::array<std::uint8_t, 64> sig{};
            const qz_status a = qz_identity_public_key(id, pk.data());
            // Flag bit 0 passes NULL as the signature output, which must give a refusal.
            const qz_status b = qz_identity_sign(id, msg, len, (flags & 1) ? nullptr : sig.data());
            known(a), known(b);
            // Getting the public key succeeds exactly when the identity is live. Signing succeeds
            // exactly when the identity is live and an output was given.
            require((a == QZ_OK) == (id != nullptr) && (b == QZ_OK) == (id != nullptr && !(flags & 1)), "identity NULLs");
            if (b == QZ_OK) require(qz_verify(pk.data(), msg, len, sig.data()) == QZ_OK, "own signature refused");
            if (b == QZ_OK && len > 0) {
                std::array<std::uint8_t, 64> bad = sig;
                // b being OK implies flags bit 0 is clear, so the flipped byte index is even. For
                // example, flags 0x42 flips the low bit of sig[2].
                bad[flags % 64] ^= 1;
                require(qz_verify(pk.data(), msg, len, bad.data()) == QZ_BAD_SIGNATURE, "altered signature accepted");
            }
            break;
        }
        case ops::bundle_parse: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            qz_bundle* h = nullptr;
            const qz_status st = qz_bundle_parse(p, len, &h);
            handle_out(st, h);
            // Parsing is accepted exactly when the length is QZ_BUNDLE_LEN; any other length,
            // including 0, must be refused.
            require((st == QZ_OK) == (len == QZ_BUNDLE_LEN), "bundle length rule");
            if (h) {
                // p still points into the fuzz input, which stays alive for the whole run, so the
                // comparison reads the exact bytes that were parsed.
                same_bytes(h, qz_bundle_bytes, p, len, "bundle bytes do not round-trip");
                put(bundles[s], h);
            }
            break;
        }
        // Verifies a bundle slot against an identity slot's public key at an input-chosen time.
        // Either slot may be empty.
        case ops::bundle_check: {
            qz_bundle* b = bundles[in.slot()];
            qz_identity* id = ids[in.slot()];
            const std::uint64_t now = in.u64();
            std::array<std::uint8_t, 32> pk{};
            if (id) require(qz_identity_public_key(id, pk.data()) == QZ_OK, "public key");
            const qz_status v = qz_bundle_verify(b, pk.data(), now);
            known(v);
            // The key pointer is never NULL, so InvalidArgument must appear exactly when the
            // bundle slot is empty.
            require((v == QZ_INVALID_ARGUMENT) == (b == nullptr), "bundle verify NULL");
            std::uint64_t expiry = 0;
            // Only the expiry is requested; the first output is NULL. The call must still succeed
            // for any live bundle.
            const qz_status i = qz_bundle_info(b, nullptr, &expiry);
            require((i == QZ_OK) == (b != nullptr), "bundle info NULL");
            // A verified bundle must satisfy now < expiry strictly: with expiry 100, now 100 must
            // not verify.
            if (v == QZ_OK) require(now < expiry, "expired bundle verified");
            break;
        }
        case ops::channel_new: {
            const unsigned s = in.slot();
            // Odd and even slots pass the two ids in swapped order. A channel in slot 2 and one in
            // slot 3 are therefore opposite ends of the same pair, which gives the carry step real
            // peers.
            const bool odd = s & 1;
            qz_channel* h = nullptr;
            const qz_status st = qz_channel_new(root.data(), odd ? id_b.data() : id_a.data(), odd ? id_a.data() : id_b.data(), &h);
            handle_out(st, h);
            // Stored even when h is NULL, so a refusal empties the slot and frees the old channel.
            put(channels[s], h);
            break;
        }
        case ops::channel_queue: {
            qz_channel* ch = channels[in.slot()];
            auto [p, len] = in.bytes();
            // Flag bits: 1 attaches the bundle from an input-chosen slot, 2 omits the sequence
            // output, and 4 selects the form that also returns the envelope.
            const std::uint8_t flags = in.u8();
            qz_bundle* b = (flags & 1) ? bundles[in.slot()] : nullptr;
            std::uint64_t seq = 0;
            if (flags & 4) {
                // The form that also gives the envelope: the outbox's last item.
                qz_buffer env{}, kept{};
                const qz_status st = qz_channel_queue_envelope(ch, p, len, b, (flags & 2) ? nullptr : &seq, &env);
                buffer_out(st, env);
                require((st == QZ_INVALID_ARGUMENT) == (ch == nullptr), "queue NULL");
                if (st == QZ_OK) {
                    std::size_t n = 0;
                    // A successful queue must leave at least one pending item. The last item must
                    // equal the returned envelope, and its sequence number must match, though that
                    // is checked only when one was requested.
                    require(qz_channel_pending_count(ch, &n) == QZ_OK && n > 0, "queued item not pending");
                    std::uint64_t last = 0;
                    require(qz_channel_pending_get(ch, n - 1, &last, &kept) == QZ_OK && kept.len == env.len &&
                                std::equal(env.data, env.data + env.len, kept.data) && ((flags & 2) || last == seq),
                            "returned envelope differs from the outbox's");
                }
                qz_buffer_free(&env);
                qz_buffer_free(&kept);
                break;
            }
            // The seq-only form is deprecated but still shipped, so hostile
            // input still reaches it: it stays driven here until it goes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            const qz_status st = qz_channel_queue(ch, p, len, b, (flags & 2) ? nullptr : &seq);
#pragma GCC diagnostic pop
            // Only the status range and the NULL-channel rule are checked for this form, since it
            // returns no envelope to compare.
            known(st);
            require((st == QZ_INVALID_ARGUMENT) == (ch == nullptr), "queue NULL");
            break;
        }
        // Carries one of the first four pending items (index 0 to 3) of one channel into another.
        // The two slots may be the same. An index past the outbox end must fail with an empty
        // buffer.
        case ops::channel_carry: {
            qz_channel* from = channels[in.slot()];
            const std::size_t index = in.u8() % 4;
            qz_channel* to = channels[in.slot()];
            qz_buffer env{}, content{};
            const qz_status g = qz_channel_pending_get(from, index, nullptr, &env);
            buffer_out(g, env);
            if (g == QZ_OK) {
                // Nothing here removes the item from the sender's outbox, so the same envelope can
                // be carried again later. A replay refusal is among the allowed envelope statuses.
                const qz_status r = qz_channel_ingest(to, env.data, env.len, &content);
                buffer_out(r, content);
                require(r == QZ_OK || envelope_refusal(r) || (to == nullptr && r == QZ_INVALID_ARGUMENT),
                        "a composed envelope refused with a non-envelope status");
            }
            qz_buffer_free(&env);
            qz_buffer_free(&content);
            break;
        }
        // Ingests arbitrary input bytes. Only OK, an envelope refusal, or InvalidArgument for an
        // empty slot are allowed.
        case ops::channel_ingest: {
            qz_channel* ch = channels[in.slot()];
            auto [p, len] = in.bytes();
            qz_buffer content{};
            const qz_status r = qz_channel_ingest(ch, p, len, &content);
            buffer_out(r, content);
            require(r == QZ_OK || envelope_refusal(r) || (ch == nullptr && r == QZ_INVALID_ARGUMENT), "ingest status");
            qz_buffer_free(&content);
            break;
        }
        case ops::channel_outbox: {
            qz_channel* ch = channels[in.slot()];
            // The sequence number to mark is limited to 0 through 7.
            const std::uint64_t seq = in.u64() % 8;
            std::size_t before = 0, after = 0, dropped = 0;
            const qz_status c = qz_channel_pending_count(ch, &before);
            require((c == QZ_OK) == (ch != nullptr), "pending count NULL");
            const qz_status m = qz_channel_mark_delivered(ch, seq);
            known(m);
            const qz_status d = qz_channel_drop_delivered(ch, &dropped);
            require((d == QZ_OK) == (ch != nullptr), "drop NULL");
            if (ch) {
                require(qz_channel_pending_count(ch, &after) == QZ_OK, "pending count");
                // The drop must remove exactly what this step marked. With 3 pending, a successful
                // mark leaves 2; a refused mark leaves 3. Because every mark here is followed at
                // once by a drop, no earlier marks are left to drop.
                require(after == before - (m == QZ_OK ? 1 : 0), "mark_delivered changed the pending count wrongly");
            }
            break;
        }
        case ops::channel_prekeys: {
            qz_channel* ch = channels[in.slot()];
            qz_identity* id = ids[in.slot()];
            const unsigned bs = in.slot();
            const std::uint64_t expiry = in.u64();
            const std::uint64_t now = in.u64();
            qz_bundle* b = nullptr;
            // Publishing uses the chosen identity and expiry. A resulting bundle goes into its own
            // input-chosen slot, where the bundle_check step can later verify it.
            const qz_status p = qz_channel_publish_prekey(ch, id, expiry, &b);
            handle_out(p, b);
            // On refusal, slot bs keeps its previous bundle.
            if (b) put(bundles[bs], b);
            const qz_status r = qz_channel_prune_prekeys(ch, now);
            require((r == QZ_OK) == (ch != nullptr), "prune NULL");
            break;
        }
        // Restores into the destination slot using that slot's parity for the id order, which may
        // differ from the source's. Restore must succeed for every snapshot the interface
        // produced, whichever order is given and at any time value.
        case ops::channel_snapshot: {
            const unsigned from = in.slot(), to = in.slot();
            const std::uint64_t now = in.u64();
            qz_buffer snap{};
            const qz_status s = qz_channel_snapshot(channels[from], &snap);
            buffer_out(s, snap);
            if (s == QZ_OK) {
                const bool odd = to & 1;
                qz_channel* h = nullptr;
                const qz_status r = qz_channel_restore(root.data(), odd ? id_b.data() : id_a.data(),
                                                       odd ? id_a.data() : id_b.data(), now, snap.data, snap.len, &h);
                handle_out(r, h);
                require(r == QZ_OK, "a snapshot the interface made does not restore");
                // The destination may equal the source. The snapshot was already taken, so freeing
                // the old channel here does not affect it.
                put(channels[to], h);
            }
            qz_buffer_free(&snap);
            break;
        }
        case ops::channel_restore: {
            const unsigned s = in.slot();
            const std::uint64_t now = in.u64();
            auto [p, len] = in.bytes();
            qz_channel* h = nullptr;
            // Fuzzed snapshots are always restored with the even-slot id order, whatever the slot.
            // Only a success replaces the slot.
            const qz_status r = qz_channel_restore(root.data(), id_a.data(), id_b.data(), now, p, len, &h);
            handle_out(r, h);
            if (h) put(channels[s], h);
            break;
        }
        case ops::media_encrypt: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            // The MIME string comes from the input, with an explicit length. It is NULL with
            // length 0 when the input is exhausted.
            auto [mime, mime_len] = in.bytes();
            const std::uint64_t expiry = in.u64();
            qz_manifest* m = nullptr;
            qz_buffer chunks{};
            const qz_status e =
                qz_media_encrypt(p, len, reinterpret_cast<const char*>(mime), mime_len, expiry, &m, &chunks);
            handle_out(e, m);
            buffer_out(e, chunks);
            // Every successful encryption must decrypt back to exactly the plaintext, before
            // either the manifest or its chunks are stored.
            if (e == QZ_OK) {
                qz_buffer plain{};
                require(qz_media_decrypt(m, chunks.data, chunks.len, &plain) == QZ_OK && plain.len == len &&
                            (len == 0 || std::memcmp(plain.data, p, len) == 0),
                        "encrypted media does not decrypt to its plaintext");
                qz_buffer_free(&plain);
                put(manifests[s], m);
                // The local named chunks shadows the member, hence this->. The new buffer's
                // ownership moves into the member slot after the old one is freed.
                qz_buffer_free(&this->chunks[s]);
                this->chunks[s] = chunks;
            }
            break;
        }
        case ops::manifest_parse: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            qz_manifest* m = nullptr;
            const qz_status r = qz_manifest_parse(p, len, &m);
            handle_out(r, m);
            if (m) {
                same_bytes(m, qz_manifest_bytes, p, len, "manifest bytes do not round-trip");
                put(manifests[s], m);
                // A parsed manifest has no chunks of its own, so the slot's old chunks are
                // dropped. The own-chunks path in media_decrypt then stays off for this slot.
                qz_buffer_free(&chunks[s]);
            }
            break;
        }
        case ops::media_decrypt: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            // Either arbitrary bytes, or the slot's own chunks with one byte
            // of the input xored in at an input-chosen place.
            qz_buffer plain{};
            qz_status r;
            // The own path is taken when the input starts with 0 and the slot holds chunks. The
            // xor value is len's low byte, so len 256 changes nothing and len 1 flips the low bit.
            // The position is read after the byte string. The change is made in place and stays
            // for later steps.
            if (len > 0 && p[0] == 0 && chunks[s].len > 0) {
                chunks[s].data[in.u64() % chunks[s].len] ^= static_cast<std::uint8_t>(len);
                r = qz_media_decrypt(manifests[s], chunks[s].data, chunks[s].len, &plain);
            } else {
                r = qz_media_decrypt(manifests[s], p, len, &plain);
            }
            buffer_out(r, plain);
            // Tampered or arbitrary chunks may only be refused as QZ_CORRUPT.
            require(r == QZ_OK || r == QZ_CORRUPT || (manifests[s] == nullptr && r == QZ_INVALID_ARGUMENT), "decrypt status");
            {
                // The same set given chunk by chunk gives the same result.
                const bool own = len > 0 && p[0] == 0 && chunks[s].len > 0;
                const std::uint8_t* base = own ? chunks[s].data : p;
                const std::size_t total = own ? chunks[s].len : len;
                std::vector<qz_chunk> set;
                // Splits the data into pieces of the sealed chunk size, with the last piece
                // shorter: 2.5 chunks' worth gives three pieces. Empty data gives an empty set.
                for (std::size_t off = 0; off < total; off += QZ_MEDIA_SEALED_CHUNK_SIZE)
                    set.push_back(qz_chunk{base + off, std::min<std::size_t>(QZ_MEDIA_SEALED_CHUNK_SIZE, total - off)});
                qz_buffer again{};
                const qz_status r2 = qz_media_decrypt_chunks(manifests[s], set.data(), set.size(), &again);
                buffer_out(r2, again);
                // The piecewise call must give the same status as the whole-buffer call and, on
                // success, the same plaintext.
                require(r2 == r && again.len == plain.len &&
                            (plain.len == 0 || std::equal(plain.data, plain.data + plain.len, again.data)),
                        "chunk-by-chunk decryption differs");
                qz_buffer_free(&again);
            }
            qz_buffer_free(&plain);
            break;
        }
        case ops::release: {
            // Kind 0 to 4 picks the table. Releasing a manifest also drops its chunks, and
            // releasing a group forgets its own id.
            const std::uint8_t kind = in.u8() % 5;
            const unsigned s = in.slot();
            if (kind == 0) put(ids[s], nullptr);
            if (kind == 1) put(bundles[s], nullptr);
            if (kind == 2) put(channels[s], nullptr);
            if (kind == 3) {
                put(manifests[s], nullptr);
                qz_buffer_free(&chunks[s]);
            }
            if (kind == 4) {
                put(groups[s], nullptr);
                group_self[s] = nullptr;
            }
            break;
        }
        case ops::group_new: {
            const unsigned s = in.slot();
            const std::uint8_t flags = in.u8();
            // Epoch is one byte, 0 to 255.
            const std::uint32_t epoch = in.u8();
            qz_group* h = nullptr;
            const std::uint8_t* self = (s & 1) ? id_b.data() : id_a.data();
            // Flag bit 0 passes id_b in place of root as the first argument. The own id follows
            // slot parity, as for channels.
            const qz_status st = qz_group_create((flags & 1) ? id_b.data() : root.data(), self, epoch, &h);
            handle_out(st, h);
            put(groups[s], h);
            // Recorded only on success; on refusal put has already emptied the slot.
            group_self[s] = h ? self : nullptr;
            break;
        }
        case ops::group_hand: {
            const unsigned from = in.slot(), to = in.slot();
            qz_buffer rec{};
            const qz_status d = qz_group_distribution(groups[from], &rec);
            buffer_out(d, rec);
            require(d == QZ_OK || d == QZ_EXHAUSTED || (groups[from] == nullptr && d == QZ_INVALID_ARGUMENT),
                    "distribution status");
            if (d == QZ_OK) {
                require(rec.len == QZ_GROUP_RECORD_LEN, "record length");
                int added = -1;
                // When the source group's own id is unknown (after a fuzzed restore), the sender
                // is guessed from slot parity.
                const std::uint8_t* sender = group_self[from] ? group_self[from] : (from & 1) ? id_b.data() : id_a.data();
                const qz_status a = qz_group_add(groups[to], rec.data, rec.len, sender, &added);
                known(a);
                // A real record from its own sender: only these can refuse it.
                require(a == QZ_OK || a == QZ_WRONG_GROUP || a == QZ_WRONG_SENDER || a == QZ_CONFLICT ||
                            a == QZ_STALE_EPOCH || (groups[to] == nullptr && a == QZ_INVALID_ARGUMENT),
                        "a real record refused for a reason it cannot have");
                // Starts at -1, so a success that never writes the flag fails here. A written flag
                // must be 0 or 1.
                require(a != QZ_OK || added == 0 || added == 1, "added flag");
            }
            qz_buffer_free(&rec);
            break;
        }
        case ops::group_add: {
            qz_group* g = groups[in.slot()];
            const std::uint8_t flags = in.u8();
            auto [p, len] = in.bytes();
            // The added-flag output is NULL here, so the call must accept the flag output being
            // omitted.
            const qz_status a = qz_group_add(g, p, len, (flags & 1) ? id_b.data() : id_a.data(), nullptr);
            require(a == QZ_OK || group_refusal(a) || (g == nullptr && a == QZ_INVALID_ARGUMENT), "add status");
            // For a live group, any length other than QZ_GROUP_RECORD_LEN must be refused as
            // malformed.
            if (len != QZ_GROUP_RECORD_LEN && g != nullptr) require(a == QZ_MALFORMED, "a record of another length taken");
            break;
        }
        case ops::group_encrypt: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            qz_buffer m{};
            const qz_status e = qz_group_encrypt(groups[s], p, len, &m);
            buffer_out(e, m);
            require(e == QZ_OK || e == QZ_EXHAUSTED || (groups[s] == nullptr && e == QZ_INVALID_ARGUMENT),
                    "encrypt status");
            if (e == QZ_OK) {
                // The size is 157 plus 4 + len rounded up to a multiple of 256. Len 0 or 252 gives
                // 157 + 256 = 413, while len 253 gives 157 + 512 = 669.
                require(m.len == 157 + (4 + len + 255) / 256 * 256, "group message size");
                qz_buffer_free(&group_msgs[s]);
                group_msgs[s] = m;
            }
            break;
        }
        case ops::group_decrypt: {
            qz_group* g = groups[in.slot()];
            const unsigned from = in.slot();
            const std::uint8_t flags = in.u8();
            auto [p, len] = in.bytes();
            // Decrypts the last message stored in slot from unless flag bit 0 is set or none is
            // stored, in which case the input bytes are used. The decrypting group may be in any
            // slot.
            const bool own = !(flags & 1) && group_msgs[from].len > 0;
            const std::uint8_t* msg = own ? group_msgs[from].data : p;
            const std::size_t msg_len = own ? group_msgs[from].len : len;
            std::array<std::uint8_t, 32> sender{};
            std::uint32_t epoch = 0;
            std::uint64_t index = 0;
            qz_buffer content{};
            const qz_status r = qz_group_decrypt(g, msg, msg_len, sender.data(), &epoch, &index, &content);
            buffer_out(r, content);
            require(r == QZ_OK || group_refusal(r) || (g == nullptr && r == QZ_INVALID_ARGUMENT), "decrypt status");
            // On success, the reported sender must equal the 32 bytes at offset 33 of the message.
            if (r == QZ_OK) require(std::equal(sender.begin(), sender.end(), msg + 33), "sender is not the header's");
            qz_buffer_free(&content);
            break;
        }
        case ops::group_key: {
            const unsigned s = in.slot();
            const std::uint8_t flags = in.u8();
            qz_buffer rec{};
            // Flag 2 names the id a group made in this slot holds as its own.
            const std::uint8_t* member = ((s & 1) != 0) == ((flags & 2) != 0) ? id_b.data() : id_a.data();
            const qz_status k = (flags & 1) ? qz_group_remove(groups[s], member, &rec) : qz_group_rotate(groups[s], &rec);
            buffer_out(k, rec);
            require(k == QZ_OK || k == QZ_EXHAUSTED || k == QZ_WRONG_SENDER ||
                        (groups[s] == nullptr && k == QZ_INVALID_ARGUMENT),
                    "rotate or remove status");
            // Compared by pointer, and only when this program knows the group's own id. Removing
            // that id must be refused as QZ_WRONG_SENDER.
            if (groups[s] && (flags & 1) && group_self[s] == member) require(k == QZ_WRONG_SENDER, "removed the own id");
            if (k == QZ_OK) require(rec.len == QZ_GROUP_RECORD_LEN, "record length");
            qz_buffer_free(&rec);
            break;
        }
        case ops::group_snapshot: {
            const unsigned from = in.slot(), to = in.slot();
            qz_buffer snap{}, again{};
            const qz_status s = qz_group_snapshot(groups[from], &snap);
            buffer_out(s, snap);
            if (s == QZ_OK) {
                qz_group* h = nullptr;
                const qz_status r = qz_group_restore(snap.data, snap.len, &h);
                handle_out(r, h);
                require(r == QZ_OK, "a group snapshot the interface made does not restore");
                // The restored group must produce a snapshot byte-identical to the one it came
                // from.
                same_bytes(h, qz_group_snapshot, snap.data, snap.len, "group snapshot does not round-trip");
                put(groups[to], h);
                // The own id travels with the snapshot, so the destination slot keeps the source's
                // knowledge of it.
                group_self[to] = group_self[from];
            }
            qz_buffer_free(&snap);
            qz_buffer_free(&again);
            break;
        }
        case ops::group_restore: {
            const unsigned s = in.slot();
            auto [p, len] = in.bytes();
            qz_group* h = nullptr;
            const qz_status r = qz_group_restore(p, len, &h);
            handle_out(r, h);
            // Fuzzed snapshots may only be accepted or refused as malformed.
            require(r == QZ_OK || r == QZ_MALFORMED, "restore status");
            if (h) {
                // An accepted snapshot must be canonical: snapshotting the restored group
                // reproduces exactly the input bytes.
                same_bytes(h, qz_group_snapshot, p, len, "a restored group snapshot is not canonical");
                put(groups[s], h);
                // Any member id may be inside fuzzed bytes, so the own id is forgotten.
                group_self[s] = nullptr;
            }
            break;
        }
        case ops::safety: {
            auto [p, len] = in.bytes();
            std::array<std::uint8_t, 128> k{};
            // Up to 128 input bytes fill four 32-byte fields in order: left key, left id, right
            // key, right id. Shorter input leaves the rest of the array at its initial zeros.
            std::copy_n(p, std::min<std::size_t>(len, k.size()), k.begin());
            const std::uint8_t *lk = k.data(), *li = k.data() + 32, *rk = k.data() + 64, *ri = k.data() + 96;
            std::array<char, QZ_SAFETY_NUMBER_LEN + 1> a{}, b{};
            // Swapping the left and right pairs must give the same number, NUL-terminated with
            // only digits before it.
            require(qz_safety_number(lk, li, rk, ri, a.data()) == QZ_OK && qz_safety_number(rk, ri, lk, li, b.data()) == QZ_OK,
                    "safety number status");
            require(a == b && a[QZ_SAFETY_NUMBER_LEN] == '\0' &&
                        std::all_of(a.begin(), a.end() - 1, [](char c) { return c >= '0' && c <= '9'; }),
                    "safety number not symmetric 60 digits");
            std::array<std::uint8_t, QZ_SAFETY_SCANNABLE_LEN> own{}, other{};
            require(qz_safety_scannable(lk, li, rk, ri, own.data()) == QZ_OK &&
                        qz_safety_scannable(rk, ri, lk, li, other.data()) == QZ_OK,
                    "scannable status");
            int match = -1;
            // Each side's scannable code must match the one the other side computes, reported as
            // 1.
            require(qz_safety_compare_scanned(own.data(), own.size(), other.data(), other.size(), &match) == QZ_OK &&
                        match == 1,
                    "the other side's code does not match");
            // Any bytes, including NULL with length 0, must compare with status OK and a result of
            // 0 or 1.
            require(qz_safety_compare_scanned(own.data(), own.size(), p, len, &match) == QZ_OK && (match == 0 || match == 1),
                    "compare of arbitrary bytes");
            break;
        }
        case ops::status_text:
            // The 64-bit value is truncated to int, so any int value, inside or outside the enum,
            // must yield non-NULL text.
            require(qz_status_text(static_cast<int>(in.u64())) != nullptr, "status text is NULL");
            break;
        // Opcodes without a case consume only their opcode byte.
        default:
            break;
    }
}

}  // namespace

// One Program per input. Since each step consumes at least one byte, the loop always ends. The
// Program's destructor then frees every remaining handle and buffer before the function returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Program prog;
    while (!in.done()) prog.step(in);
    return 0;
}
