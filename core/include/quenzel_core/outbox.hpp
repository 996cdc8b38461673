// The offline channel: both directions of a conversation with one peer,
// with an outbox of composed envelopes, saved to and restored from a
// snapshot.
//
// A channel holds a sender for its own envelopes (keyed by the local
// identifier), a recipient for the peer's (keyed by the peer's identifier,
// with the local party's one-time prekey store) and the outbox. Typical use:
// `queue_envelope` content and hand the envelope it gives (or, later, the
// `pending` ones) to a transport, `mark_delivered` what arrived and
// `drop_delivered`; `ingest` what the peer sends; `publish_prekey` to let the
// peer re-seed; `snapshot` after every change and `restore` at start-up. A
// channel is used by one thread at a time.
//
// Snapshot (integers big-endian; P prekey records, N outbox items):
//   0            1        version, 1
//   1            32       sender chain key        (tx state)
//   33           8        sender index
//   41           32       recipient chain key     (rx state)
//   73           8        recipient next index
//   81           4        P                       at most 512
//   85           2456*P   private prekey forms, ascending identifier order
//   85+2456P     4        N                       at most 256
//   89+2456P     ...      N items:  seq (8) | delivered (1; nonzero = yes)
//                                   | L (4, at most 65,536) | envelope (L)
// Nothing follows the last item. The snapshot holds chain keys and private
// prekeys, so it is returned in a holder wiped on release. It does not hold
// the root, the identifiers, the envelope keys or skipped message keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::outbox {

using Id32 = std::span<const std::uint8_t, 32>;

inline constexpr std::uint8_t snapshot_version = 1;
/// Most prekeys a snapshot holds, and so a channel's store.
inline constexpr std::size_t max_prekeys = 512;
/// Most outbox items (delivered or not) a snapshot holds, and so a channel.
inline constexpr std::size_t max_items = 256;
/// Longest envelope a snapshot item holds (the recipient's limit too).
inline constexpr std::size_t max_blob = 65536;
/// Length of a snapshot with no prekeys and no items.
inline constexpr std::size_t snapshot_fixed_len = 89;

/// One queued envelope.
struct OutboxItem {
    std::uint64_t seq = 0;  ///< the envelope's sequence number (its first 8 bytes)
    Bytes blob;             ///< the complete envelope
    bool delivered = false; ///< set by `mark_delivered` (or restored); pending while false
};

/// What queueing gives: the new item's sequence number and its envelope (a
/// copy of the one the outbox keeps), ready to hand to a transport.
struct Queued {
    std::uint64_t seq = 0;
    Bytes envelope;
};

/// Bounds-checked reader over a byte view. The position never passes the
/// end and never overflows; a read that does not fit yields nothing and
/// leaves the position where it was.
class Cursor {
public:
    /// A cursor at position 0 of `b` (which must outlive it).
    explicit Cursor(ByteView b) noexcept : b_(b) {}
    /// The next `n` bytes, as a view into the input.
    [[nodiscard]] std::optional<ByteView> take(std::size_t n) noexcept;
    /// The next 1, 4 or 8 bytes as a big-endian integer, or 32 as an array.
    [[nodiscard]] std::optional<std::uint8_t> u8() noexcept;
    [[nodiscard]] std::optional<std::uint32_t> u32() noexcept;
    [[nodiscard]] std::optional<std::uint64_t> u64() noexcept;
    [[nodiscard]] std::optional<ByteArray<32>> arr32() noexcept;
    /// True when every byte has been read.
    [[nodiscard]] bool at_end() const noexcept { return o_ == b_.size(); }
    [[nodiscard]] std::size_t position() const noexcept { return o_; }

private:
    ByteView b_;
    std::size_t o_ = 0;  // invariant: o_ <= b_.size()
};

/// Both directions of an offline conversation with one peer. Move-only;
/// every key it holds is wiped on release.
class OfflineChannel {
public:
    /// Sends under `local_id`; receives the peer's envelopes sent under
    /// `peer_id`. The peer builds its channel with the identifiers swapped.
    OfflineChannel(Id32 root, Id32 local_id, Id32 peer_id);

    OfflineChannel(OfflineChannel&&) noexcept = default;
    OfflineChannel& operator=(OfflineChannel&&) noexcept = default;

    /// Composes an envelope and appends it to the outbox; gives its seq and
    /// a copy of the envelope. Nothing, with the channel unchanged, when the outbox already holds
    /// `max_items` items (pending or delivered), or when compose refuses.
    [[nodiscard]] std::optional<Queued> queue_envelope(ByteView content);
    [[nodiscard]] std::optional<Queued> queue_envelope(ByteView content, const prekey::PrekeyBundle& bundle);
    /// The older form of `queue_envelope`, giving the seq alone (the
    /// envelope is then found in `pending`); kept for one release, and
    /// marked deprecated so that a caller's build warns.
    [[nodiscard, deprecated("use queue_envelope, which gives the seq and the envelope")]]
    std::optional<std::uint64_t> queue(ByteView content);
    [[nodiscard, deprecated("use queue_envelope, which gives the seq and the envelope")]]
    std::optional<std::uint64_t> queue(ByteView content, const prekey::PrekeyBundle& bundle);

    /// (seq, envelope view) of every pending item, in outbox order; lazy,
    /// valid while the channel is unchanged.
    [[nodiscard]] auto pending() const {
        return outbox_ | std::views::filter([](const OutboxItem& i) { return !i.delivered; }) |
               std::views::transform([](const OutboxItem& i) { return std::pair<std::uint64_t, ByteView>(i.seq, i.blob); });
    }
    /// Number of items not marked delivered.
    [[nodiscard]] std::size_t pending_count() const noexcept;
    /// Every item, delivered or not, in outbox order.
    [[nodiscard]] const std::vector<OutboxItem>& items() const noexcept { return outbox_; }

    /// Marks the first pending item whose seq is `seq` delivered. False,
    /// with nothing changed, when no pending item has that seq (unknown, or
    /// already delivered). A delivered item still occupies its place in the
    /// outbox, and in the snapshot, until `drop_delivered`.
    [[nodiscard]] bool mark_delivered(std::uint64_t seq) noexcept;
    /// Removes every delivered item, keeping the others in order; gives how
    /// many were removed. `queue_envelope` counts every item held,
    /// delivered or not, so a channel that keeps sending must drop what has
    /// been delivered.
    std::size_t drop_delivered() noexcept;

    /// Ingests an envelope from the peer through the channel's recipient:
    /// the same checks, results and guarantees as
    /// `offline::RecipientOffline::ingest` (nothing changes unless the
    /// enclosed chain message authenticates; a mixed envelope then consumes
    /// its prekey). The outbox is not touched.
    [[nodiscard]] std::expected<Bytes, offline::OfflineError> ingest(ByteView envelope);

    /// Generates a one-time prekey signed by `identity`, keeps its private
    /// half in the channel's prekey store (saved in the snapshot) and gives
    /// the bundle to publish to the peer. Nothing, with nothing drawn or
    /// changed, when the store already holds `max_prekeys` prekeys: a
    /// snapshot with more could not be restored. Prune expired prekeys, or
    /// let the peer use some, to make room. Throws Fault ("OS CSPRNG: ...")
    /// only if the random source fails.
    [[nodiscard]] std::optional<prekey::PrekeyBundle> publish_prekey(const identity::Identity& identity,
                                                                     std::uint64_t expiry);
    /// Removes every stored prekey whose expiry is at or before `now`.
    void prune_prekeys(std::uint64_t now);

    /// The channel's snapshot (format above), in a holder wiped on release:
    /// it holds chain keys and private prekeys. Cannot fail, and every
    /// snapshot of a channel restores (the channel stays within the limits).
    /// Restoring an older snapshot than the latest reuses sequence numbers:
    /// save after every change.
    [[nodiscard]] SecretBytes snapshot() const;
    /// Rebuilds a channel from a snapshot with the root and identifiers it
    /// was built with, dropping prekeys expired at `now`. Nothing unless the
    /// input is exactly one well-formed snapshot within the limits. The
    /// restored recipient has no skipped keys: envelopes still in flight at
    /// the save are refused as Chain(Replay). Nothing ties the snapshot to
    /// the root and identifiers: with other ones the channel restores but
    /// neither side can open the other's envelopes.
    [[nodiscard]] static std::optional<OfflineChannel> restore(Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                                               ByteView snapshot);

    /// The receiving chain with its skipped keys (`RecipientOffline::
    /// receiving_state`), which the snapshot leaves out; wiped on release.
    [[nodiscard]] SecretBytes receiving_state() const { return rx_.receiving_state(); }
    /// `restore`, with the receiving chain taken from `receiving_state`
    /// (skipped keys included) instead of the snapshot's two receiving
    /// fields. Nothing unless both inputs are well formed and the receiving
    /// state's chain key and next index equal the snapshot's: the two must
    /// have been saved together.
    [[nodiscard]] static std::optional<OfflineChannel> restore(Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                                               ByteView snapshot, ByteView receiving_state);

    /// The sending end (its state's index is the next seq) and the receiving
    /// end (its prekey store), read only.
    [[nodiscard]] const offline::SenderOffline& tx() const noexcept { return tx_; }
    [[nodiscard]] const offline::RecipientOffline& rx() const noexcept { return rx_; }

private:
    OfflineChannel(offline::SenderOffline tx, offline::RecipientOffline rx, std::vector<OutboxItem> outbox) noexcept
        : tx_(std::move(tx)), rx_(std::move(rx)), outbox_(std::move(outbox)) {}
    std::optional<std::uint64_t> queue_impl(ByteView content, const prekey::PrekeyBundle* bundle);
    std::optional<Queued> queue_envelope_impl(ByteView content, const prekey::PrekeyBundle* bundle);

    offline::SenderOffline tx_;
    offline::RecipientOffline rx_;
    std::vector<OutboxItem> outbox_;
};

}  // namespace quenzel_core::outbox
