// Group sessions behind a handle, and safety numbers. Every output that
// follows a state change is allocated before the change, so QZ_NO_MEMORY
// always means nothing changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/support.hpp"
#include "quenzel_core/fingerprint.hpp"

using namespace quenzel_capi;
namespace group = quenzel_core::group;
namespace fingerprint = quenzel_core::fingerprint;

namespace {

// A record output: room first, then the operation, then the copy.
template <class Op>
[[nodiscard]] qz_status record_into(qz_buffer* out, Op&& op) {
    // record_len bytes are allocated before op runs, so QZ_NO_MEMORY means the session was never
    // asked; op runs at most once, and only after the room exists.
    Room room(static_cast<std::uint8_t*>(std::malloc(group::record_len)), &std::free);
    if (!room) return QZ_NO_MEMORY;
    auto r = std::forward<Op>(op)();
    // A refusal frees the room through its deleter and leaves out empty.
    if (!r) return status_of(r.error());
    // hand_over_copy copies the record's bytes into the record_len-byte room and shrinks the block
    // to their length when realloc allows.
    hand_over_copy(out, room, r->bytes());
    return QZ_OK;
}

}  // namespace

extern "C" {

qz_status qz_group_create(const std::uint8_t group_id[32], const std::uint8_t self_id[32], std::uint32_t first_epoch,
                          qz_group** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (group_id == nullptr || self_id == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // The session is created from the group id, own id and first_epoch, then moved into a new
        // handle; out was cleared above, so refusals leave it NULL.
        return make_handle(out, group::GroupSession::create(fixed<32>(group_id), fixed<32>(self_id), first_epoch));
    });
}

void qz_group_free(qz_group* g) { delete g; }

qz_status qz_group_info(const qz_group* g, std::uint32_t* epoch_out, std::uint64_t* next_index_out) {
    // Both outputs are optional; with both NULL the call only checks g. Values are read straight
    // from the session, without allocation.
    if (g == nullptr) return QZ_INVALID_ARGUMENT;
    if (epoch_out != nullptr) *epoch_out = g->v.epoch();
    if (next_index_out != nullptr) *next_index_out = g->v.next_index();
    return QZ_OK;
}

qz_status qz_group_distribution(const qz_group* g, qz_buffer* record_out) {
    if (record_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(record_out);
    if (g == nullptr) return QZ_INVALID_ARGUMENT;
    // The distribution record goes through record_into, so its buffer exists before the session is
    // asked for it.
    return barrier([&] { return record_into(record_out, [&] { return g->v.distribution(); }); });
}

qz_status qz_group_add(qz_group* g, const std::uint8_t* record, std::size_t record_len, const std::uint8_t from_id[32],
                       int* added_out) {
    if (g == nullptr || !span_ok(record, record_len) || from_id == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // No buffer is handed out, so nothing is allocated ahead; the sender id is read as 32
        // bytes through fixed<32>.
        const auto r = g->v.add(view(record, record_len), fixed<32>(from_id));
        if (!r) return status_of(r.error());
        // added_out is 1 only for AddOutcome::Added and 0 for any other successful outcome; it
        // stays unwritten when the core refuses.
        if (added_out != nullptr) *added_out = *r == group::AddOutcome::Added ? 1 : 0;
        return QZ_OK;
    });
}

qz_status qz_group_encrypt(qz_group* g, const std::uint8_t* content, std::size_t content_len, qz_buffer* message_out) {
    if (message_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(message_out);
    if (g == nullptr || !span_ok(content, content_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Oversize content is refused before any allocation or session change.
        if (content_len > group::max_content) return QZ_TOO_LARGE;
        // The caller's copy exists before the sender key advances.
        const std::size_t size = group::message_size(content_len);
        // The room is sized by message_size(content_len); hand_over_copy later shrinks it to the
        // message's real length when realloc succeeds.
        Room room(static_cast<std::uint8_t*>(std::malloc(size)), &std::free);
        if (!room) return QZ_NO_MEMORY;
        auto m = g->v.encrypt(view(content, content_len));
        if (!m) return status_of(m.error());
        hand_over_copy(message_out, room, *m);
        return QZ_OK;
    });
}

qz_status qz_group_decrypt(qz_group* g, const std::uint8_t* message, std::size_t message_len, std::uint8_t sender_out[32],
                           std::uint32_t* epoch_out, std::uint64_t* index_out, qz_buffer* content_out) {
    if (content_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(content_out);
    if (g == nullptr || !span_ok(message, message_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Content is shorter than its message; room before the receiving
        // state moves on.
        Room room(static_cast<std::uint8_t*>(std::malloc(std::clamp<std::size_t>(message_len, 1, group::max_message))),
                  &std::free);
        if (!room) return QZ_NO_MEMORY;
        auto d = g->v.decrypt(view(message, message_len));
        if (!d) return status_of(d.error());
        // hand_over copies the content into room and wipes d->content; the optional outputs after
        // it are written only once decryption has succeeded.
        hand_over(content_out, room, d->content);
        if (sender_out != nullptr) std::ranges::copy(d->sender_id, sender_out);
        if (epoch_out != nullptr) *epoch_out = d->epoch;
        if (index_out != nullptr) *index_out = d->index;
        return QZ_OK;
    });
}

qz_status qz_group_rotate(qz_group* g, qz_buffer* record_out) {
    if (record_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(record_out);
    if (g == nullptr) return QZ_INVALID_ARGUMENT;
    // Rotation goes through record_into, so its record buffer is allocated before the session
    // changes.
    return barrier([&] { return record_into(record_out, [&] { return g->v.rotate(); }); });
}

qz_status qz_group_remove(qz_group* g, const std::uint8_t member_id[32], qz_buffer* record_out) {
    if (record_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(record_out);
    if (g == nullptr || member_id == nullptr) return QZ_INVALID_ARGUMENT;
    // Removing a member yields a record the same way; the member id is read as 32 bytes.
    return barrier([&] { return record_into(record_out, [&] { return g->v.remove(fixed<32>(member_id)); }); });
}

qz_status qz_group_snapshot(const qz_group* g, qz_buffer* out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(out);
    if (g == nullptr) return QZ_INVALID_ARGUMENT;
    // The snapshot is copied into a fresh buffer; empty bytes give QZ_OK with out left {NULL, 0}.
    return barrier([&] { return fill(out, g->v.snapshot().bytes()); });
}

qz_status qz_group_restore(const std::uint8_t* snapshot, std::size_t snapshot_len, qz_group** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (!span_ok(snapshot, snapshot_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Unlike channel restore, the core's refusal is mapped through status_of instead of being
        // collapsed to QZ_MALFORMED.
        auto r = group::GroupSession::restore(view(snapshot, snapshot_len));
        if (!r) return status_of(r.error());
        return make_handle(out, std::move(*r));
    });
}

qz_status qz_safety_number(const std::uint8_t local_key[32], const std::uint8_t local_id[32],
                           const std::uint8_t remote_key[32], const std::uint8_t remote_id[32], char out[61]) {
    // Every pointer is required; each key and id is read as 32 bytes.
    if (local_key == nullptr || local_id == nullptr || remote_key == nullptr || remote_id == nullptr || out == nullptr)
        return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const auto n = fingerprint::safety_number(fixed<32>(local_key), fixed<32>(local_id), fixed<32>(remote_key),
                                                  fixed<32>(remote_id));
        // The digits are copied and a NUL is then written at index digits_len, so out must hold
        // digits_len + 1 chars.
        std::ranges::copy(n.digits(), out);
        out[fingerprint::digits_len] = '\0';
        return QZ_OK;
    });
}

qz_status qz_safety_scannable(const std::uint8_t local_key[32], const std::uint8_t local_id[32],
                              const std::uint8_t remote_key[32], const std::uint8_t remote_id[32], std::uint8_t out[61]) {
    if (local_key == nullptr || local_id == nullptr || remote_key == nullptr || remote_id == nullptr || out == nullptr)
        return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const auto s = fingerprint::scannable(fixed<32>(local_key), fixed<32>(local_id), fixed<32>(remote_key),
                                              fixed<32>(remote_id));
        // The scannable form is copied as raw bytes with no terminator, so out must hold as many
        // bytes as s has.
        std::ranges::copy(s, out);
        return QZ_OK;
    });
}

qz_status qz_safety_compare_scanned(const std::uint8_t* own, std::size_t own_len, const std::uint8_t* scanned,
                                    std::size_t scanned_len, int* match_out) {
    // match_out is set to 0 before the spans are checked, so a refusal reads as no match; the
    // comparison itself runs outside barrier.
    if (match_out == nullptr) return QZ_INVALID_ARGUMENT;
    *match_out = 0;
    if (!span_ok(own, own_len) || !span_ok(scanned, scanned_len)) return QZ_INVALID_ARGUMENT;
    *match_out = fingerprint::compare_scanned(view(own, own_len), view(scanned, scanned_len)) ? 1 : 0;
    return QZ_OK;
}

}  // extern "C"
