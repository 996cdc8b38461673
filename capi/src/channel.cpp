// Channels: queue, outbox, ingest, prekeys, snapshot and restore.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/support.hpp"
#include "quenzel_core/secret.hpp"

using namespace quenzel_capi;
using quenzel_core::outbox::OfflineChannel;

extern "C" {

// Builds a channel from three values read through fixed<32>, so each pointer must reach 32
// readable bytes; the channel is moved into a new handle, and a failed allocation comes back from
// the barrier as QZ_NO_MEMORY.
qz_status qz_channel_new(const std::uint8_t root[32], const std::uint8_t local_id[32], const std::uint8_t peer_id[32],
                         qz_channel** out) {
    // out is checked first because it is written on every later path; clearing it before the other
    // checks makes every refusal leave *out NULL.
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (root == nullptr || local_id == nullptr || peer_id == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] { return make_handle(out, OfflineChannel(fixed<32>(root), fixed<32>(local_id), fixed<32>(peer_id))); });
}

// Deleting NULL does nothing, so freeing a NULL handle is allowed; each handle is freed once.
void qz_channel_free(qz_channel* channel) { delete channel; }

qz_status qz_channel_queue(qz_channel* channel, const std::uint8_t* content, std::size_t content_len,
                           const qz_bundle* bundle, std::uint64_t* seq_out) {
    // content may be NULL only when content_len is 0; bundle is optional and picks the
    // queue_envelope overload below.
    if (channel == nullptr || !span_ok(content, content_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        OfflineChannel& ch = channel->v;
        // The core gives one refusal for every reason; the two a caller can
        // act on are told apart here, before the core is asked.
        if (ch.items().size() >= quenzel_core::outbox::max_items) return QZ_OUTBOX_FULL;
        // The test uses the envelope length predicted from content_len and whether a bundle rides
        // along, so an oversize request is refused before the core composes anything.
        if (quenzel_core::offline::envelope_size(content_len, bundle != nullptr) > quenzel_core::offline::max_envelope)
            return QZ_TOO_LARGE;
        const ByteView c = view(content, content_len);
        const auto q = bundle ? ch.queue_envelope(c, bundle->v) : ch.queue_envelope(c);
        // Any refusal left after the two checks above is reported as QZ_EXHAUSTED; seq_out is
        // optional and written only on success.
        if (!q) return QZ_EXHAUSTED;
        if (seq_out != nullptr) *seq_out = q->seq;
        return QZ_OK;
    });
}

qz_status qz_channel_queue_envelope(qz_channel* channel, const std::uint8_t* content, std::size_t content_len,
                                    const qz_bundle* bundle, std::uint64_t* seq_out, qz_buffer* envelope_out) {
    // envelope_out is required and emptied before the other arguments are checked, so every
    // refusal leaves it {NULL, 0}.
    if (envelope_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(envelope_out);
    if (channel == nullptr || !span_ok(content, content_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        OfflineChannel& ch = channel->v;
        if (ch.items().size() >= quenzel_core::outbox::max_items) return QZ_OUTBOX_FULL;
        // The predicted length both gates QZ_TOO_LARGE and sizes the caller's buffer that the
        // queued envelope is copied into.
        const std::size_t size = quenzel_core::offline::envelope_size(content_len, bundle != nullptr);
        if (size > quenzel_core::offline::max_envelope) return QZ_TOO_LARGE;
        // The caller's copy is allocated before the envelope is composed:
        // once queued, nothing can fail.
        Room room(static_cast<std::uint8_t*>(std::malloc(size)), &std::free);
        // This return comes before queue_envelope, so QZ_NO_MEMORY means nothing was queued.
        if (!room) return QZ_NO_MEMORY;
        const ByteView c = view(content, content_len);
        const auto q = bundle ? ch.queue_envelope(c, bundle->v) : ch.queue_envelope(c);
        // On a refusal the Room deleter frees the unused buffer as the lambda returns.
        if (!q) return QZ_EXHAUSTED;
        // release below hands the buffer to the caller, with the envelope's own length as its
        // size.
        std::ranges::copy(q->envelope, room.get());
        *envelope_out = qz_buffer{room.release(), q->envelope.size()};
        if (seq_out != nullptr) *seq_out = q->seq;
        return QZ_OK;
    });
}

qz_status qz_channel_pending_count(const qz_channel* channel, std::size_t* count_out) {
    // Both pointers are required; the count is copied straight out, with no allocation on this
    // side.
    if (channel == nullptr || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    *count_out = channel->v.pending_count();
    return QZ_OK;
}

qz_status qz_channel_pending_get(const qz_channel* channel, std::size_t index, std::uint64_t* seq_out,
                                 qz_buffer* envelope_out) {
    if (envelope_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(envelope_out);
    if (channel == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Walks pending() in order until the entry at position index: for index 2 the first two
        // entries are skipped and the third is copied out. An index at or past the end falls
        // through to QZ_NOT_PENDING.
        std::size_t i = 0;
        for (auto [seq, blob] : channel->v.pending()) {
            if (i++ != index) continue;
            // fill copies the envelope into a fresh malloc'd buffer; seq_out is written only when
            // that copy succeeds, so QZ_NO_MEMORY leaves it untouched.
            const qz_status s = fill(envelope_out, blob);
            if (s == QZ_OK && seq_out != nullptr) *seq_out = seq;
            return s;
        }
        return QZ_NOT_PENDING;
    });
}

qz_status qz_channel_mark_delivered(qz_channel* channel, std::uint64_t seq) {
    if (channel == nullptr) return QZ_INVALID_ARGUMENT;
    // Any false from mark_delivered becomes QZ_NOT_PENDING.
    return channel->v.mark_delivered(seq) ? QZ_OK : QZ_NOT_PENDING;
}

qz_status qz_channel_drop_delivered(qz_channel* channel, std::size_t* dropped_out) {
    if (channel == nullptr) return QZ_INVALID_ARGUMENT;
    // The number removed is reported only when dropped_out is given; the call succeeds even when
    // nothing was dropped.
    const std::size_t n = channel->v.drop_delivered();
    if (dropped_out != nullptr) *dropped_out = n;
    return QZ_OK;
}

qz_status qz_channel_ingest(qz_channel* channel, const std::uint8_t* envelope, std::size_t envelope_len,
                            qz_buffer* content_out) {
    if (content_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    if (channel == nullptr || !span_ok(envelope, envelope_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // On any refusal below, room is freed unread and content_out stays empty; the core's
        // refusal is mapped to a status by status_of.
        Room room = content_room(envelope_len);
        if (!room) return QZ_NO_MEMORY;
        auto r = channel->v.ingest(view(envelope, envelope_len));
        if (!r) return status_of(r.error());
        // hand_over copies the opened content into room, gives it to the caller and wipes the
        // core's copy; empty content leaves content_out {NULL, 0}.
        hand_over(content_out, room, *r);
        return QZ_OK;
    });
}

qz_status qz_channel_publish_prekey(qz_channel* channel, const qz_identity* identity, std::uint64_t expiry,
                                    qz_bundle** bundle_out) {
    // bundle_out is cleared before anything else is checked, so any refusal leaves it NULL.
    if (bundle_out == nullptr) return QZ_INVALID_ARGUMENT;
    *bundle_out = nullptr;
    if (channel == nullptr || identity == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The handle exists before the prekey is stored, so an allocation
        // failure cannot leave a stored prekey whose bundle nobody received.
        auto h = std::make_unique<qz_bundle>();
        auto b = channel->v.publish_prekey(identity->v, expiry);
        // Any refusal from publish_prekey is reported as QZ_PREKEY_STORE_FULL, and h is destroyed
        // unused.
        if (!b) return QZ_PREKEY_STORE_FULL;
        h->v = std::move(*b);
        *bundle_out = h.release();
        return QZ_OK;
    });
}

qz_status qz_channel_prune_prekeys(qz_channel* channel, std::uint64_t now) {
    if (channel == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // now is passed to the core's pruning; the call reports QZ_OK unless something throws.
        channel->v.prune_prekeys(now);
        return QZ_OK;
    });
}

qz_status qz_channel_prekey_count(const qz_channel* channel, std::size_t* count_out) {
    if (channel == nullptr || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    *count_out = channel->v.rx().prekey_count();
    return QZ_OK;
}

qz_status qz_channel_snapshot(const qz_channel* channel, qz_buffer* out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(out);
    if (channel == nullptr) return QZ_INVALID_ARGUMENT;
    // The snapshot is copied into a fresh buffer; an empty one gives QZ_OK with out left {NULL,
    // 0}, as fill does.
    return barrier([&] { return fill(out, channel->v.snapshot().bytes()); });
}

qz_status qz_channel_restore(const std::uint8_t root[32], const std::uint8_t local_id[32], const std::uint8_t peer_id[32],
                             std::uint64_t now, const std::uint8_t* snapshot, std::size_t snapshot_len, qz_channel** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    // snapshot may be NULL only with length 0, in which case the core receives an empty view.
    if (root == nullptr || local_id == nullptr || peer_id == nullptr || !span_ok(snapshot, snapshot_len))
        return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto ch = OfflineChannel::restore(fixed<32>(root), fixed<32>(local_id), fixed<32>(peer_id), now,
                                          view(snapshot, snapshot_len));
        // Any refusal from restore is reported as QZ_MALFORMED; a restored channel is moved into a
        // new handle.
        return ch ? make_handle(out, std::move(*ch)) : QZ_MALFORMED;
    });
}

}  // extern "C"
