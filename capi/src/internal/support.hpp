// What every entry point of the C interface shares: the handle types, the
// exception barrier, argument checks, output reset and buffer filling.
//
// Invariants of every entry point: whatever can throw (allocation, the
// core's Fault) runs inside `barrier`, so no exception reaches the caller;
// arguments are checked before anything is read through them; outputs are
// reset first, so a refusal leaves every handle output NULL and every buffer
// output empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "quenzel.h"
#include "quenzel_core/bytes.hpp"
#include "quenzel_core/fault.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/secret.hpp"
#include "quenzel_core/store.hpp"

// The opaque handles: each owns one core object; releasing it runs the
// object's destructor, which wipes every key it holds.
struct qz_identity {
    quenzel_core::identity::Identity v;
};
struct qz_bundle {
    quenzel_core::prekey::PrekeyBundle v;
};
struct qz_channel {
    quenzel_core::outbox::OfflineChannel v;
};
struct qz_manifest {
    quenzel_core::media::Manifest v;
};
struct qz_store {
    quenzel_core::store::Store v;
};
struct qz_group {
    quenzel_core::group::GroupSession v;
};

namespace quenzel_capi {

using quenzel_core::ByteView;

/// Runs `body`, turning every exception into a status: no exception crosses
/// the C interface, whatever the core or the allocator throws.
template <class F>
[[nodiscard]] qz_status barrier(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc&) {
        return QZ_NO_MEMORY;
    } catch (...) {
        return QZ_FAULT;
    }
}

/// A (pointer, length) input is usable: NULL only with length 0, and the
/// range does not run past the end of the address space.
[[nodiscard]] inline bool span_ok(const void* p, std::size_t n) noexcept {
    if (p == nullptr) return n == 0;
    return n <= static_cast<std::size_t>(PTRDIFF_MAX) && reinterpret_cast<std::uintptr_t>(p) + n >= reinterpret_cast<std::uintptr_t>(p);
}

/// The view of a checked (pointer, length) input.
[[nodiscard]] inline ByteView view(const std::uint8_t* p, std::size_t n) noexcept {
    return n == 0 ? ByteView{} : ByteView(p, n);
}

template <std::size_t N>
[[nodiscard]] std::span<const std::uint8_t, N> fixed(const std::uint8_t* p) noexcept {
    return std::span<const std::uint8_t, N>(p, N);
}

/// Empties a buffer output (after its pointer was checked).
inline void reset(qz_buffer* b) noexcept { *b = qz_buffer{nullptr, 0}; }

/// Copies `bytes` into a fresh library-allocated buffer.
[[nodiscard]] inline qz_status fill(qz_buffer* out, ByteView bytes) noexcept {
    if (bytes.empty()) return QZ_OK;
    auto* p = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (p == nullptr) return QZ_NO_MEMORY;
    std::copy(bytes.begin(), bytes.end(), p);
    *out = qz_buffer{p, bytes.size()};
    return QZ_OK;
}

/// Room for the content of an envelope of `envelope_len` bytes, allocated
/// before the envelope is opened: an allocation failure after a successful
/// ingest would lose content whose message key is spent. Content is shorter
/// than its envelope, and an envelope over the limit is refused.
using Room = std::unique_ptr<std::uint8_t, decltype(&std::free)>;
[[nodiscard]] inline Room content_room(std::size_t envelope_len) noexcept {
    const std::size_t n = std::clamp<std::size_t>(envelope_len, 1, quenzel_core::offline::max_envelope);
    return Room(static_cast<std::uint8_t*>(std::malloc(n)), &std::free);
}

/// Moves opened content into `room` and hands it out; the source copy is
/// wiped.
inline void hand_over(qz_buffer* out, Room& room, std::span<std::uint8_t> content) noexcept {
    if (!content.empty()) {
        std::ranges::copy(content, room.get());
        *out = qz_buffer{room.release(), content.size()};
    }
    quenzel_core::wipe(content);
}

/// Copies `bytes` (at most the room's size) into `room` and hands it out,
/// given back to the allocator's size when it can be (a failed shrink
/// keeps the larger block).
inline void hand_over_copy(qz_buffer* out, Room& room, ByteView bytes) noexcept {
    if (bytes.empty()) return;
    std::ranges::copy(bytes, room.get());
    std::uint8_t* p = room.release();
    if (void* smaller = std::realloc(p, bytes.size()); smaller != nullptr) p = static_cast<std::uint8_t*>(smaller);
    *out = qz_buffer{p, bytes.size()};
}

/// A new handle owning `v`, written to `*out`.
template <class Handle, class T>
[[nodiscard]] qz_status make_handle(Handle** out, T&& v) {
    *out = new Handle{std::forward<T>(v)};
    return QZ_OK;
}

/// The status of an envelope refusal; its text is the core's textual form.
[[nodiscard]] qz_status status_of(const quenzel_core::offline::OfflineError& e) noexcept;
/// The status of a media refusal.
[[nodiscard]] qz_status status_of(quenzel_core::media::MediaError e) noexcept;
/// The status of a group refusal; its text is the core's textual form.
[[nodiscard]] qz_status status_of(const quenzel_core::group::GroupError& e) noexcept;
/// The status of a store error; a refused envelope or group message gives
/// its refusal's.
[[nodiscard]] qz_status status_of(const quenzel_core::store::Error& e) noexcept;

}  // namespace quenzel_capi
