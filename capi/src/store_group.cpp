// Groups kept in a store. Each call maps to one store operation (one
// transaction); every output is allocated before it runs, so that nothing
// can fail once it has committed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/support.hpp"

using namespace quenzel_capi;
namespace store = quenzel_core::store;
namespace group = quenzel_core::group;

namespace {

// Same rule as store.cpp's name_of. A zero length yields an empty view without reading p.
[[nodiscard]] std::string_view name_of(const char* p, std::size_t n) noexcept {
    return n == 0 ? std::string_view{} : std::string_view(p, n);
}

template <class T>
[[nodiscard]] qz_status done(const store::Result<T>& r) noexcept {
    return r ? QZ_OK : status_of(r.error());
}

// Asking malloc for at least one byte keeps a zero-size request from returning null, which would
// otherwise be read as QZ_NO_MEMORY.
[[nodiscard]] Room room_of(std::size_t n) noexcept {
    return Room(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(n, 1))), &std::free);
}

// Channel lists: checked and reset up front, then one room per envelope.
struct Targets {
    // names[i] and rooms[i] belong to the i-th target channel.
    std::vector<std::string_view> names;
    std::vector<Room> rooms;
};

[[nodiscard]] bool targets_ok(const char* const* channels, const std::size_t* lens, std::size_t count,
                              std::uint64_t* seqs_out, qz_buffer* envelopes_out) noexcept {
    // With no targets, every array may be null and nothing is reset.
    if (count == 0) return true;
    if (channels == nullptr || lens == nullptr || seqs_out == nullptr || envelopes_out == nullptr ||
        count > PTRDIFF_MAX / sizeof(qz_buffer))
        return false;
    // The outputs are reset before the channel spans are checked. Even a false return leaves every
    // envelope empty and every seq 0.
    for (std::size_t i = 0; i < count; ++i) {
        reset(&envelopes_out[i]);
        seqs_out[i] = 0;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!span_ok(channels[i], lens[i])) return false;
    return true;
}

// The names and the rooms; false when a room cannot be had.
[[nodiscard]] bool prepare(Targets& t, const char* const* channels, const std::size_t* lens, std::size_t count) {
    t.names.reserve(count);
    t.rooms.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        t.names.push_back(name_of(channels[i], lens[i]));
        // Envelope sizes are not known until the store runs, so each room is the largest possible
        // envelope.
        t.rooms.push_back(room_of(quenzel_core::offline::max_envelope));
        if (!t.rooms.back()) return false;
    }
    return true;
}

// Positions in q index straight into rooms and the output arrays. q must therefore hold no more
// entries than there are targets, in target order.
void hand_out(Targets& t, const std::vector<store::Queued>& q, std::uint64_t* seqs_out, qz_buffer* envelopes_out) noexcept {
    for (std::size_t i = 0; i < q.size(); ++i) {
        hand_over_copy(&envelopes_out[i], t.rooms[i], q[i].envelope);
        seqs_out[i] = q[i].seq;
    }
}

// Shared by rotation and member removal. Both return queued envelopes for the targets plus a
// record. Every room, including the record's, is allocated before op runs its transaction.
template <class Op>
[[nodiscard]] qz_status key_change(const char* const* channels, const std::size_t* lens, std::size_t count,
                                   std::uint64_t* seqs_out, qz_buffer* envelopes_out, qz_buffer* record_out, Op&& op) {
    if (record_out != nullptr) reset(record_out);
    if (!targets_ok(channels, lens, count, seqs_out, envelopes_out)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        Targets t;
        if (!prepare(t, channels, lens, count)) return QZ_NO_MEMORY;
        Room record_room(nullptr, &std::free);
        if (record_out != nullptr) {
            // The record room is a fixed record_len bytes and is allocated only when the caller
            // asked for the record.
            record_room = room_of(group::record_len);
            if (!record_room) return QZ_NO_MEMORY;
        }
        auto r = std::forward<Op>(op)(std::span<const std::string_view>(t.names));
        if (!r) return status_of(r.error());
        hand_out(t, r->queued, seqs_out, envelopes_out);
        if (record_out != nullptr) hand_over_copy(record_out, record_room, r->record.bytes());
        return QZ_OK;
    });
}

}  // namespace

extern "C" {

qz_status qz_store_create_group(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t group_id[32],
                                const std::uint8_t self_id[32], std::uint32_t first_epoch) {
    // group_id and self_id are each read as 32 bytes, and first_epoch is passed as given.
    if (s == nullptr || !span_ok(name, name_len) || group_id == nullptr || self_id == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        return done(s->v.create_group(name_of(name, name_len), fixed<32>(group_id), fixed<32>(self_id), first_epoch));
    });
}

// As with channels, the count and each name come from separate calls to groups().
qz_status qz_store_group_count(const qz_store* s, std::size_t* count_out) {
    if (s == nullptr || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        *count_out = s->v.groups().size();
        return QZ_OK;
    });
}

qz_status qz_store_group_name(const qz_store* s, std::size_t index, qz_buffer* name_out) {
    if (name_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(name_out);
    if (s == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // An index past the current list gives QZ_NOT_FOUND, with name_out left empty.
        const auto names = s->v.groups();
        if (index >= names.size()) return QZ_NOT_FOUND;
        const std::string& n = names[index];
        return fill(name_out, ByteView(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
    });
}

qz_status qz_store_group_info(const qz_store* s, const char* name, std::size_t name_len, std::uint32_t* epoch_out,
                              std::uint64_t* next_index_out) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // A missing group gives QZ_NO_GROUP. epoch_out and next_index_out are each optional.
        const group::GroupSession* g = s->v.group_session(name_of(name, name_len));
        if (g == nullptr) return QZ_NO_GROUP;
        if (epoch_out != nullptr) *epoch_out = g->epoch();
        if (next_index_out != nullptr) *next_index_out = g->next_index();
        return QZ_OK;
    });
}

qz_status qz_store_group_encrypt(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t* content,
                                 std::size_t content_len, qz_buffer* message_out) {
    if (message_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(message_out);
    if (s == nullptr || !span_ok(name, name_len) || !span_ok(content, content_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The length is clamped to max_content before sizing. A content that is too long is
        // refused by the store, and the clamp keeps it from asking for an oversized room.
        Room room = room_of(group::message_size(std::min(content_len, group::max_content)));
        if (!room) return QZ_NO_MEMORY;
        auto m = s->v.group_encrypt(name_of(name, name_len), view(content, content_len));
        if (!m) return status_of(m.error());
        hand_over_copy(message_out, room, *m);
        return QZ_OK;
    });
}

qz_status qz_store_group_decrypt(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t* message,
                                 std::size_t message_len, std::uint64_t* id_out, std::uint8_t sender_out[32],
                                 std::uint32_t* epoch_out, std::uint64_t* index_out, qz_buffer* content_out,
                                 qz_status* held_out) {
    // Both content_out and held_out are required. held_out starts as QZ_OK so that a normal
    // decrypt leaves it there.
    if (content_out == nullptr || held_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    *held_out = QZ_OK;
    if (s == nullptr || !span_ok(name, name_len) || !span_ok(message, message_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The room is clamped to max_message in the same way the encrypt path clamps content.
        Room room = room_of(std::min(message_len, group::max_message));
        if (!room) return QZ_NO_MEMORY;
        auto r = s->v.group_decrypt(name_of(name, name_len), view(message, message_len));
        if (!r) return status_of(r.error());
        // A held message is not a failure of the call. held_out gets its status, the call returns
        // QZ_OK, content_out stays empty and the other outputs are not written. Callers must check
        // held_out before reading content.
        if (r->held) {
            *held_out = status_of(*r->held);
            return QZ_OK;
        }
        store::GroupInboxItem& item = *r->item;
        hand_over(content_out, room, item.content.mutable_bytes());
        if (id_out != nullptr) *id_out = item.id;
        if (sender_out != nullptr) std::ranges::copy(item.sender_id, sender_out);
        if (epoch_out != nullptr) *epoch_out = item.epoch;
        if (index_out != nullptr) *index_out = item.index;
        return QZ_OK;
    });
}

qz_status qz_store_add_group_record(qz_store* s, const char* name, std::size_t name_len, const char* channel,
                                    std::size_t channel_len, const std::uint8_t* record, std::size_t record_len,
                                    int* added_out, std::size_t* released_out) {
    if (s == nullptr || !span_ok(name, name_len) || !span_ok(channel, channel_len) || !span_ok(record, record_len))
        return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.add_group_record(name_of(name, name_len), name_of(channel, channel_len), view(record, record_len));
        if (!r) return status_of(r.error());
        // added_out is 1 only for AddOutcome::Added and 0 for every other outcome. released_out
        // gets the store's released count.
        if (added_out != nullptr) *added_out = r->outcome == group::AddOutcome::Added ? 1 : 0;
        if (released_out != nullptr) *released_out = r->released;
        return QZ_OK;
    });
}

qz_status qz_store_distribute(qz_store* s, const char* name, std::size_t name_len, const char* const* channels,
                              const std::size_t* channel_lens, std::size_t count, std::uint64_t* seqs_out,
                              qz_buffer* envelopes_out) {
    // This runs before the handle check so that the outputs are reset even when the call fails for
    // another reason.
    const bool targets = targets_ok(channels, channel_lens, count, seqs_out, envelopes_out);  // resets them too
    if (s == nullptr || !span_ok(name, name_len) || !targets) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        Targets t;
        if (!prepare(t, channels, channel_lens, count)) return QZ_NO_MEMORY;
        // Distribution produces only queued envelopes and no record, so key_change is not used
        // here.
        auto r = s->v.distribute(name_of(name, name_len), t.names);
        if (!r) return status_of(r.error());
        hand_out(t, *r, seqs_out, envelopes_out);
        return QZ_OK;
    });
}

qz_status qz_store_rotate_group(qz_store* s, const char* name, std::size_t name_len, const char* const* channels,
                                const std::size_t* channel_lens, std::size_t count, std::uint64_t* seqs_out,
                                qz_buffer* envelopes_out, qz_buffer* record_out) {
    const bool targets = targets_ok(channels, channel_lens, count, seqs_out, envelopes_out);  // resets them too
    // record_out is emptied before the handle check, so it is empty on every failure.
    if (record_out != nullptr) reset(record_out);
    if (s == nullptr || !span_ok(name, name_len) || !targets) return QZ_INVALID_ARGUMENT;
    // key_change checks the targets a second time and prepares the rooms. The lambda then runs the
    // rotation on the prepared names.
    return key_change(channels, channel_lens, count, seqs_out, envelopes_out, record_out,
                      [&](std::span<const std::string_view> to) { return s->v.rotate_group(name_of(name, name_len), to); });
}

qz_status qz_store_remove_member(qz_store* s, const char* name, std::size_t name_len, const std::uint8_t member_id[32],
                                 const char* const* channels, const std::size_t* channel_lens, std::size_t count,
                                 std::uint64_t* seqs_out, qz_buffer* envelopes_out, qz_buffer* record_out) {
    const bool targets = targets_ok(channels, channel_lens, count, seqs_out, envelopes_out);  // resets them too
    if (record_out != nullptr) reset(record_out);
    // member_id is read as 32 bytes, and a null one is rejected before any store work.
    if (s == nullptr || !span_ok(name, name_len) || member_id == nullptr || !targets) return QZ_INVALID_ARGUMENT;
    return key_change(channels, channel_lens, count, seqs_out, envelopes_out, record_out,
                      [&](std::span<const std::string_view> to) {
                          return s->v.remove_member(name_of(name, name_len), fixed<32>(member_id), to);
                      });
}

qz_status qz_store_group_inbox_count(const qz_store* s, const char* name, std::size_t name_len, std::size_t* count_out) {
    if (s == nullptr || !span_ok(name, name_len) || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.group_inbox(name_of(name, name_len));
        if (r) *count_out = r->size();
        return done(r);
    });
}

qz_status qz_store_group_inbox_get(const qz_store* s, const char* name, std::size_t name_len, std::size_t index,
                                   std::uint64_t* id_out, std::uint8_t sender_out[32], std::uint32_t* epoch_out,
                                   std::uint64_t* msg_index_out, qz_buffer* content_out) {
    if (content_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Re-reads the group inbox on each call. An index past its current size gives
        // QZ_NOT_FOUND.
        auto r = s->v.group_inbox(name_of(name, name_len));
        if (!r) return status_of(r.error());
        if (index >= r->size()) return QZ_NOT_FOUND;
        const store::GroupInboxItem& item = (*r)[index];
        const qz_status st = fill(content_out, item.content.bytes());
        // If the copy fails, its status is returned and none of the other outputs are written.
        if (st != QZ_OK) return st;
        if (id_out != nullptr) *id_out = item.id;
        if (sender_out != nullptr) std::ranges::copy(item.sender_id, sender_out);
        if (epoch_out != nullptr) *epoch_out = item.epoch;
        if (msg_index_out != nullptr) *msg_index_out = item.index;
        return QZ_OK;
    });
}

qz_status qz_store_group_ack(qz_store* s, const char* name, std::size_t name_len, std::uint64_t id) {
    if (s == nullptr || !span_ok(name, name_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] { return done(s->v.group_ack(name_of(name, name_len), id)); });
}

qz_status qz_store_group_held_count(const qz_store* s, const char* name, std::size_t name_len, std::size_t* count_out) {
    if (s == nullptr || !span_ok(name, name_len) || count_out == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = s->v.group_held(name_of(name, name_len));
        // count_out is written only on success. It gets the store's count of held messages.
        if (r) *count_out = *r;
        return done(r);
    });
}

}  // extern "C"
