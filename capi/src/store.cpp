// Stores: the durable channel store behind one handle. Each call maps to one
// store operation (one transaction); the store's errors become statuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/support.hpp"

using namespace quenzel_capi;
namespace store = quenzel_core::store;

namespace {

/// A checked (pointer, length) name; the store refuses empty and long ones.
[[nodiscard]] std::string_view name_of(const char* p, std::size_t n) noexcept {
    // A zero length gives an empty view without reading p, so a null pointer paired with length 0
    // yields an empty name.
    return n == 0 ? std::string_view{} : std::string_view(p, n);
}

// Maps a failed open to its status. On success it hands the opened store to make_handle to become
// the caller's handle.
[[nodiscard]] qz_status opened(store::Result<store::Store> r, qz_store** out) {
    if (!r) return status_of(r.error());
    return make_handle(out, std::move(*r));
}

// min_generation defaults to 0, which is what the unguarded open calls pass.
[[nodiscard]] store::Options options_of(int busy_timeout_ms, std::uint32_t max_page_count,
                                        std::uint64_t min_generation = 0) noexcept {
    return store::Options{
        .busy_timeout_ms = busy_timeout_ms, .max_page_count = max_page_count, .min_generation = min_generation};
}

/// Room for the envelope of `content_len` bytes of content queued without a
/// bundle, allocated before the transaction: the envelope's exact size (a
/// content too long for an envelope is refused and its room left unused).
[[nodiscard]] Room envelope_room(std::size_t content_len) noexcept {
    // The cap keeps an over-long content from asking malloc for more than the largest envelope the
    // store can produce.
    const std::size_t n =
        std::min(quenzel_core::offline::envelope_size(content_len, false), quenzel_core::offline::max_envelope);
    return Room(static_cast<std::uint8_t*>(std::malloc(n)), &std::free);
}

/// The store's operation kind of a QZ_STORE_OP_* value; none for any other.
[[nodiscard]] std::optional<store::Op::Kind> kind_of(std::uint32_t kind) noexcept {
    // qz_store_apply calls this twice: once to reject unknown kinds before any store work, and
    // again inside the transaction setup. The second call may dereference the result because the
    // first has already checked it.
    switch (kind) {
        case QZ_STORE_OP_QUEUE: return store::Op::Kind::Queue;
        case QZ_STORE_OP_INGEST: return store::Op::Kind::Ingest;
        case QZ_STORE_OP_MARK_DELIVERED: return store::Op::Kind::MarkDelivered;
        case QZ_STORE_OP_DROP_DELIVERED: return store::Op::Kind::DropDelivered;
        case QZ_STORE_OP_ACK: return store::Op::Kind::Ack;
        default: return std::nullopt;
    }
}

/// The status of a store result that carries nothing the caller wants.
template <class T>
[[nodiscard]] qz_status done(const store::Result<T>& r) noexcept {
    // Used where the result's value is either unused or already read by the caller.
    return r ? QZ_OK : status_of(r.error());
}

/// The frame of a batch call on one channel (qz_store_queue_batch,
/// qz_store_ingest_batch): the argument checks, every output reset, a room
/// for each item's output allocated before the transaction (once it
/// commits nothing may fail, or a caller told QZ_NO_MEMORY would retry and
/// send or store the items twice), then `run(name, items)` and, per item,
/// its refusal or `give(buffer, room, result)`, which hands the bytes over
/// and gives the item's number (seq or inbox id).
template <class RoomOf, class Run, class Give>
[[nodiscard]] qz_status channel_batch(qz_store* s, const char* name, std::size_t name_len,
                                      const std::uint8_t* const* items, const std::size_t* item_lens,
                                      std::size_t count, qz_status* statuses_out, std::uint64_t* numbers_out,
                                      qz_buffer* buffers_out, RoomOf room_of, Run run, Give give) {
    // The handle and name are checked before the empty-batch shortcut, so a bad name is rejected
    // even when there are no items.
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    const std::string_view n = name_of(name, name_len);
    // An empty batch still runs the store operation with no items and returns its status. Because
    // no item outputs are touched, the output arrays may be null here.
    if (count == 0) return barrier([&] { return done(run(n, {})); });
    // Bounding count keeps an array of count qz_buffer entries within the range that pointer
    // differences can express.
    if (items == nullptr || item_lens == nullptr || statuses_out == nullptr || numbers_out == nullptr ||
        buffers_out == nullptr || count > PTRDIFF_MAX / sizeof(qz_buffer))
        return QZ_INVALID_ARGUMENT;
    // Outputs are reset before the item checks. Even when an item is rejected just below, every
    // slot is left as an empty buffer, number 0 and QZ_OK.
    for (std::size_t i = 0; i < count; ++i) {
        reset(&buffers_out[i]);
        numbers_out[i] = 0;
        statuses_out[i] = QZ_OK;
    }
    // One bad item rejects the whole batch before any store work begins.
    for (std::size_t i = 0; i < count; ++i)
        if (!span_ok(items[i], item_lens[i])) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        std::vector<ByteView> views;
        std::vector<Room> rooms;
        views.reserve(count);
        rooms.reserve(count);
        // views[i] and rooms[i] are built in step with item i. If a room cannot be had, the call
        // returns QZ_NO_MEMORY before the transaction, and the rooms already made are released
        // with the vector.
        for (std::size_t i = 0; i < count; ++i) {
            views.push_back(view(items[i], item_lens[i]));
            rooms.push_back(room_of(item_lens[i]));
            if (!rooms.back()) return QZ_NO_MEMORY;
        }
        // One transaction covers all items. If the whole batch fails, its status is returned and
        // every item output stays at its reset value.
        auto r = run(n, views);
        if (!r) return status_of(r.error());
        // A refused item does not fail the batch. It gets its status, a number of 0 and an empty
        // buffer, and its room is left unused. Every accepted item has its bytes handed over.
        for (std::size_t i = 0; i < count; ++i) {
            auto& one = (*r)[i];
            if (!one) {
                statuses_out[i] = status_of(one.error());
                continue;
            }
            numbers_out[i] = give(&buffers_out[i], rooms[i], *one);
        }
        return QZ_OK;
    });
}

}  // namespace

extern "C" {

// out is cleared first so that every later failure leaves it null. A negative busy timeout is
// rejected. max_page_count and min_generation pass through unchecked. key is read as exactly 32
// bytes.
qz_status qz_store_open_guarded(const char* path, const std::uint8_t key[32], int busy_timeout_ms,
                                std::uint32_t max_page_count, std::uint64_t min_generation, qz_store** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr || key == nullptr || busy_timeout_ms < 0) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        return opened(
            store::Store::open(path, fixed<32>(key), options_of(busy_timeout_ms, max_page_count, min_generation)), out);
    });
}

qz_status qz_store_open(const char* path, const std::uint8_t key[32], int busy_timeout_ms, std::uint32_t max_page_count,
                        qz_store** out) {
    // Same as the guarded form with min_generation 0.
    return qz_store_open_guarded(path, key, busy_timeout_ms, max_page_count, 0, out);
}

qz_status qz_store_open_passphrase_guarded(const char* path, const char* passphrase, std::size_t passphrase_len,
                                           std::uint64_t opslimit, std::uint64_t memlimit, int busy_timeout_ms,
                                           std::uint32_t max_page_count, std::uint64_t min_generation, qz_store** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    // A passphrase of length 0 reaches the store as an empty view, and the store decides whether
    // to accept it.
    if (path == nullptr || !span_ok(passphrase, passphrase_len) || busy_timeout_ms < 0) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The Argon2 cost is passed to the store as given, with no range check here.
        const store::Argon2Params cost{.opslimit = opslimit, .memlimit = memlimit};
        return opened(store::Store::open(path, name_of(passphrase, passphrase_len), cost,
                                         options_of(busy_timeout_ms, max_page_count, min_generation)),
                      out);
    });
}

qz_status qz_store_open_passphrase(const char* path, const char* passphrase, std::size_t passphrase_len,
                                   std::uint64_t opslimit, std::uint64_t memlimit, int busy_timeout_ms,
                                   std::uint32_t max_page_count, qz_store** out) {
    return qz_store_open_passphrase_guarded(path, passphrase, passphrase_len, opslimit, memlimit, busy_timeout_ms,
                                            max_page_count, 0, out);
}

// Reads the handle's generation directly, with no barrier around it.
qz_status qz_store_generation(const qz_store* s, std::uint64_t* out) {
    if (s == nullptr || out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = s->v.generation();
    return QZ_OK;
}

// Deleting a null pointer does nothing, so closing a null handle is harmless.
void qz_store_close(qz_store* s) { delete s; }

qz_status qz_store_identity_public_key(const qz_store* s, std::uint8_t out[32]) {
    if (s == nullptr || out == nullptr) return QZ_INVALID_ARGUMENT;
    // out must hold 32 bytes, as its parameter declares. The key is copied there without checking
    // its length.
    std::ranges::copy(s->v.identity_public_key(), out);
    return QZ_OK;
}

// The count and each name come from separate calls to channels(). An index taken from this count
// refers to the list as it stands when qz_store_channel_name runs.
qz_status qz_store_channel_count(const qz_store* s, std::size_t* count_out) {
    if (s == nullptr || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        *count_out = s->v.channels().size();
        return QZ_OK;
    });
}

qz_status qz_store_channel_name(const qz_store* s, std::size_t index, qz_buffer* name_out) {
    // name_out is emptied before the handle check, so every failure leaves it empty.
    if (name_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(name_out);
    if (s == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const auto names = s->v.channels();
        // An index past the end gives QZ_NOT_FOUND, with name_out still empty.
        if (index >= names.size()) return QZ_NOT_FOUND;
        const std::string& n = names[index];
        return fill(name_out, ByteView(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
    });
}

qz_status qz_store_create_channel(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t root[32],
                                  const std::uint8_t local_id[32], const std::uint8_t peer_id[32]) {
    // root, local_id and peer_id are each read as 32 bytes.
    if (s == nullptr || !span_ok(name, name_len) || root == nullptr || local_id == nullptr || peer_id == nullptr)
        return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        return done(s->v.create_channel(name_of(name, name_len), fixed<32>(root), fixed<32>(local_id),
                                        fixed<32>(peer_id)));
    });
}

qz_status qz_store_import_channel(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t root[32],
                                  const std::uint8_t local_id[32], const std::uint8_t peer_id[32], std::uint64_t now,
                                  const std::uint8_t* snapshot, std::size_t snapshot_len) {
    if (s == nullptr || !span_ok(name, name_len) || root == nullptr || local_id == nullptr || peer_id == nullptr ||
        !span_ok(snapshot, snapshot_len))
        return QZ_INVALID_ARGUMENT;
    // The snapshot bytes and now are passed to the store unchanged, and it is the store that
    // judges the snapshot.
    return barrier([&] {
        return done(s->v.import_channel(name_of(name, name_len), fixed<32>(root), fixed<32>(local_id),
                                        fixed<32>(peer_id), now, view(snapshot, snapshot_len)));
    });
}

qz_status qz_store_export_channel(const qz_store* s, const char* name, std::size_t name_len, qz_buffer* snapshot_out) {
    if (snapshot_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(snapshot_out);
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.export_channel(name_of(name, name_len));
        // On failure snapshot_out stays as reset above.
        return r ? fill(snapshot_out, r->bytes()) : status_of(r.error());
    });
}

qz_status qz_store_queue(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t* content,
                         std::size_t content_len, const qz_bundle* bundle, std::uint64_t* seq_out,
                         qz_buffer* envelope_out) {
    // envelope_out is optional. When it is null, no room is allocated and the queued envelope is
    // not returned.
    if (envelope_out != nullptr) reset(envelope_out);
    if (s == nullptr || !span_ok(name, name_len) || !span_ok(content, content_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Room for the envelope before the transaction: once it commits,
        // nothing may fail, or a caller told QZ_NO_MEMORY would retry and
        // send the content twice. No envelope is longer than max_envelope.
        Room room(nullptr, &std::free);
        if (envelope_out != nullptr) {
            room = content_room(quenzel_core::offline::max_envelope);
            if (!room) return QZ_NO_MEMORY;
        }
        const auto n = name_of(name, name_len);
        const ByteView c = view(content, content_len);
        // A null bundle picks the store's queue form that takes no bundle.
        auto r = bundle ? s->v.queue(n, c, bundle->v) : s->v.queue(n, c);
        if (!r) return status_of(r.error());
        if (envelope_out != nullptr) hand_over_copy(envelope_out, room, r->envelope);
        // seq_out is optional and is written only after a successful queue.
        if (seq_out != nullptr) *seq_out = r->seq;
        return QZ_OK;
    });
}

qz_status qz_store_queue_batch(qz_store* s, const char* name, std::size_t name_len,
                               const std::uint8_t* const* contents, const std::size_t* content_lens, std::size_t count,
                               qz_status* statuses_out, std::uint64_t* seqs_out, qz_buffer* envelopes_out) {
    // Every content is queued without a bundle. That is why envelope_room can size each room
    // exactly from its content length.
    return channel_batch(
        s, name, name_len, contents, content_lens, count, statuses_out, seqs_out, envelopes_out, envelope_room,
        [&](std::string_view n, std::span<const ByteView> v) { return s->v.queue_batch(n, v); },
        [](qz_buffer* out, Room& room, store::Queued& q) {
            // Copies the envelope into the room allocated earlier and returns the seq as the
            // item's number.
            hand_over_copy(out, room, q.envelope);
            return q.seq;
        });
}

qz_status qz_store_pending_count(const qz_store* s, const char* name, std::size_t name_len, std::size_t* count_out) {
    // count_out is required. It is written only when the channel exists.
    if (s == nullptr || !span_ok(name, name_len) || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    // Reads the loaded channel directly, with no transaction and no barrier. A missing channel
    // gives QZ_NO_CHANNEL.
    const auto* ch = s->v.channel(name_of(name, name_len));
    if (ch == nullptr) return QZ_NO_CHANNEL;
    *count_out = ch->pending_count();
    return QZ_OK;
}

qz_status qz_store_pending_get(const qz_store* s, const char* name, std::size_t name_len, std::size_t index,
                               std::uint64_t* seq_out, qz_buffer* envelope_out) {
    if (envelope_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(envelope_out);
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const auto* ch = s->v.channel(name_of(name, name_len));
        if (ch == nullptr) return QZ_NO_CHANNEL;
        // Walks the pending list in its own order up to index. The cost grows with index, and an
        // index past the end gives QZ_NOT_FOUND.
        std::size_t i = 0;
        for (auto [seq, blob] : ch->pending()) {
            if (i++ != index) continue;
            const qz_status st = fill(envelope_out, blob);
            // seq_out is written only when the copy into envelope_out succeeded.
            if (st == QZ_OK && seq_out != nullptr) *seq_out = seq;
            return st;
        }
        return QZ_NOT_FOUND;
    });
}

qz_status qz_store_mark_delivered(qz_store* s, const char* name, std::size_t name_len, std::uint64_t seq) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] { return done(s->v.mark_delivered(name_of(name, name_len), seq)); });
}

qz_status qz_store_drop_delivered(qz_store* s, const char* name, std::size_t name_len, std::size_t* dropped_out) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.drop_delivered(name_of(name, name_len));
        // dropped_out is optional and is written only on success.
        if (r && dropped_out != nullptr) *dropped_out = *r;
        return done(r);
    });
}

qz_status qz_store_ingest(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t* envelope,
                          std::size_t envelope_len, std::uint64_t* id_out, qz_buffer* content_out) {
    // Unlike qz_store_queue's envelope_out, content_out is required here.
    if (content_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    if (s == nullptr || !span_ok(name, name_len) || !span_ok(envelope, envelope_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The room is sized from the envelope's length and allocated before the transaction, so
        // nothing can fail after the message is stored.
        Room room = content_room(envelope_len);
        if (!room) return QZ_NO_MEMORY;
        auto r = s->v.ingest(name_of(name, name_len), view(envelope, envelope_len));
        if (!r) return status_of(r.error());
        // Hands the content's own bytes into the room through their mutable view, rather than
        // copying a const view as the queue path does.
        hand_over(content_out, room, r->content.mutable_bytes());
        if (id_out != nullptr) *id_out = r->id;
        return QZ_OK;
    });
}

qz_status qz_store_ingest_batch(qz_store* s, const char* name, std::size_t name_len,
                                const std::uint8_t* const* envelopes, const std::size_t* envelope_lens,
                                std::size_t count, qz_status* statuses_out, std::uint64_t* ids_out,
                                qz_buffer* contents_out) {
    // Each room is sized from its own envelope's length by content_room.
    return channel_batch(
        s, name, name_len, envelopes, envelope_lens, count, statuses_out, ids_out, contents_out, content_room,
        [&](std::string_view n, std::span<const ByteView> v) { return s->v.ingest_batch(n, v); },
        [](qz_buffer* out, Room& room, store::InboxItem& item) {
            hand_over(out, room, item.content.mutable_bytes());
            return item.id;
        });
}

qz_status qz_store_inbox_count(const qz_store* s, const char* name, std::size_t name_len, std::size_t* count_out) {
    if (s == nullptr || !span_ok(name, name_len) || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.inbox(name_of(name, name_len));
        // The whole inbox is read to count it. count_out is written only on success.
        if (r) *count_out = r->size();
        return done(r);
    });
}

qz_status qz_store_inbox_get(const qz_store* s, const char* name, std::size_t name_len, std::size_t index,
                             std::uint64_t* id_out, qz_buffer* content_out) {
    if (content_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Re-reads the inbox on each call, so index counts into the inbox as it stands now.
        auto r = s->v.inbox(name_of(name, name_len));
        if (!r) return status_of(r.error());
        if (index >= r->size()) return QZ_NOT_FOUND;
        const store::InboxItem& item = (*r)[index];
        const qz_status st = fill(content_out, item.content.bytes());
        // id_out is written only when the content was copied out.
        if (st == QZ_OK && id_out != nullptr) *id_out = item.id;
        return st;
    });
}

qz_status qz_store_ack(qz_store* s, const char* name, std::size_t name_len, std::uint64_t id) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] { return done(s->v.ack(name_of(name, name_len), id)); });
}

qz_status qz_store_apply(qz_store* s, const qz_store_op* ops, std::size_t count, qz_status* statuses_out,
                         std::uint64_t* numbers_out, qz_buffer* buffers_out) {
    // Ops may name different channels, and all of them share one transaction.
    if (s == nullptr) return QZ_INVALID_ARGUMENT;
    // An empty list still runs apply and returns its status. Because no outputs are touched, the
    // arrays may be null.
    if (count == 0) return barrier([&] { return done(s->v.apply({})); });
    if (ops == nullptr || statuses_out == nullptr || numbers_out == nullptr || buffers_out == nullptr ||
        count > PTRDIFF_MAX / sizeof(qz_store_op))
        return QZ_INVALID_ARGUMENT;
    // Outputs are reset before the op checks, so a rejected op still leaves every slot empty.
    for (std::size_t i = 0; i < count; ++i) {
        reset(&buffers_out[i]);
        numbers_out[i] = 0;
        statuses_out[i] = QZ_OK;
    }
    // Every op's kind, channel and bytes are checked before any store work. One invalid op rejects
    // the whole list.
    for (std::size_t i = 0; i < count; ++i) {
        const qz_store_op& op = ops[i];
        if (!kind_of(op.kind) || !span_ok(op.channel, op.channel_len) || !span_ok(op.bytes, op.bytes_len))
            return QZ_INVALID_ARGUMENT;
    }
    return barrier([&] {
        // Every output that carries bytes has its room before the
        // transaction (an envelope's for a queued content, a content's for
        // an ingested envelope): nothing can fail between the commit and
        // the hand-over.
        std::vector<store::Op> list;
        std::vector<Room> rooms;
        list.reserve(count);
        rooms.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const qz_store_op& op = ops[i];
            const store::Op::Kind kind = *kind_of(op.kind);
            list.push_back(store::Op{.kind = kind,
                                     .channel = name_of(op.channel, op.channel_len),
                                     .bytes = view(op.bytes, op.bytes_len),
                                     .number = op.number});
            // A queued content gets an envelope-sized room, and an ingested envelope gets a
            // content room sized from its length.
            if (kind == store::Op::Kind::Queue) rooms.push_back(envelope_room(op.bytes_len));
            else if (kind == store::Op::Kind::Ingest) rooms.push_back(content_room(op.bytes_len));
            else {
                // Ops that return no bytes get an empty placeholder, which keeps rooms[i] lined up
                // with ops[i]. The continue skips the null check below, which would otherwise read
                // this placeholder as QZ_NO_MEMORY.
                rooms.emplace_back(nullptr, &std::free);
                continue;
            }
            if (!rooms.back()) return QZ_NO_MEMORY;
        }
        auto r = s->v.apply(list);
        if (!r) return status_of(r.error());
        for (std::size_t i = 0; i < count; ++i) {
            auto& one = (*r)[i];
            if (!one) {
                statuses_out[i] = status_of(one.error());
                continue;
            }
            // Each successful outcome fills the slot by what it carries. A queued envelope gives
            // an envelope and its seq, and received content gives the content and its inbox id.
            if (one->queued) {
                hand_over_copy(&buffers_out[i], rooms[i], one->queued->envelope);
                numbers_out[i] = one->queued->seq;
            } else if (one->received) {
                hand_over(&buffers_out[i], rooms[i], one->received->content.mutable_bytes());
                numbers_out[i] = one->received->id;
            } else {
                // Any other outcome reports its dropped count as the number and leaves the buffer
                // empty.
                numbers_out[i] = one->dropped;
            }
        }
        return QZ_OK;
    });
}

qz_status qz_store_publish_prekey(qz_store* s, const char* name, std::size_t name_len, std::uint64_t expiry,
                                  qz_bundle** bundle_out) {
    // bundle_out is cleared first so that every failure leaves it null.
    if (bundle_out == nullptr) return QZ_INVALID_ARGUMENT;
    *bundle_out = nullptr;
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The handle exists before the prekey is stored, so an allocation
        // failure cannot leave a stored prekey whose bundle nobody received.
        auto h = std::make_unique<qz_bundle>();
        auto b = s->v.publish_prekey(name_of(name, name_len), expiry);
        if (!b) return status_of(b.error());
        // The caller owns the bundle handle from release onward. If the store failed earlier, h is
        // destroyed when the lambda returns.
        h->v = std::move(*b);
        *bundle_out = h.release();
        return QZ_OK;
    });
}

qz_status qz_store_prune_prekeys(qz_store* s, const char* name, std::size_t name_len, std::uint64_t now,
                                 std::size_t* pruned_out) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.prune_prekeys(name_of(name, name_len), now);
        // pruned_out is optional and is written only on success.
        if (r && pruned_out != nullptr) *pruned_out = *r;
        return done(r);
    });
}

}  // extern "C"
