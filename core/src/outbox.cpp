/*
 * Keeps an offline channel between two parties over one root: `tx_` seals outgoing envelopes under
 * the local id, `rx_` opens incoming ones under the peer id and holds the one-time prekeys this
 * side has published. Composed envelopes wait in `outbox_` with their chain sequence number until
 * the caller marks them delivered and drops them. `snapshot` writes a version byte, both chain
 * keys and indices, the prekey records and the outbox items in a fixed order, and `restore` reads
 * them back in that same order through a `Cursor`, which reads big-endian fields and yields
 * nullopt instead of reading past the end. The second `restore` then swaps in a separately
 * imported receiving chain, but only if it matches the snapshot's.
 */
#include "quenzel_core/outbox.hpp"

#include <algorithm>

#include "internal/endian.hpp"

namespace quenzel_core::outbox {

// ---- Cursor ----

std::optional<ByteView> Cursor::take(std::size_t n) noexcept {
    // A failed take leaves `o_` unchanged, so callers can stop at the first nullopt without the
    // cursor having moved.
    if (n > b_.size() - o_) return std::nullopt;  // o_ <= size: no underflow, no overflow
    const ByteView v = b_.subspan(o_, n);
    o_ += n;
    return v;
}

std::optional<std::uint8_t> Cursor::u8() noexcept {
    const auto v = take(1);
    if (!v) return std::nullopt;
    return (*v)[0];
}

std::optional<std::uint32_t> Cursor::u32() noexcept {
    const auto v = take(4);
    if (!v) return std::nullopt;
    // For example, the bytes 00 00 01 02 give 258.
    return internal::load_be<std::uint32_t>(v->first<4>());
}

std::optional<std::uint64_t> Cursor::u64() noexcept {
    const auto v = take(8);
    if (!v) return std::nullopt;
    return internal::load_be<std::uint64_t>(v->first<8>());
}

std::optional<ByteArray<32>> Cursor::arr32() noexcept {
    const auto v = take(32);
    if (!v) return std::nullopt;
    ByteArray<32> a{};
    std::copy(v->begin(), v->end(), a.begin());
    return a;
}

// ---- OfflineChannel ----

OfflineChannel::OfflineChannel(Id32 root, Id32 local_id, Id32 peer_id)
    : tx_(root, local_id), rx_(root, peer_id) {}

std::size_t OfflineChannel::pending_count() const noexcept {
    // Delivered items stay in `outbox_` until `drop_delivered`, so this can be smaller than the
    // outbox size.
    return static_cast<std::size_t>(std::ranges::count_if(outbox_, [](const OutboxItem& i) { return !i.delivered; }));
}

std::optional<Queued> OfflineChannel::queue_envelope(ByteView content) { return queue_envelope_impl(content, nullptr); }

std::optional<Queued> OfflineChannel::queue_envelope(ByteView content, const prekey::PrekeyBundle& bundle) {
    return queue_envelope_impl(content, &bundle);
}

std::optional<Queued> OfflineChannel::queue_envelope_impl(ByteView content, const prekey::PrekeyBundle* bundle) {
    // Every item counts, delivered or not: a snapshot with more than
    // `max_items` items could never be restored.
    if (outbox_.size() >= max_items) return std::nullopt;
    // Taken before `compose`, which moves the chain on success; if compose refuses, the chain is
    // untouched and this value is simply dropped.
    const std::uint64_t seq = tx_.next_index();
    auto env = bundle ? tx_.compose(content, *bundle) : tx_.compose(content);
    if (!env) return std::nullopt;
    // The caller's copy is made before the item is added, so nothing can
    // fail once the outbox holds it.
    Queued q{seq, *env};
    // Items are appended in the order they were composed, and `snapshot` writes them in that
    // order.
    outbox_.push_back(OutboxItem{seq, std::move(*env), false});
    return q;
}

std::optional<std::uint64_t> OfflineChannel::queue(ByteView content) { return queue_impl(content, nullptr); }

std::optional<std::uint64_t> OfflineChannel::queue(ByteView content, const prekey::PrekeyBundle& bundle) {
    return queue_impl(content, &bundle);
}

std::optional<std::uint64_t> OfflineChannel::queue_impl(ByteView content, const prekey::PrekeyBundle* bundle) {
    const auto q = queue_envelope_impl(content, bundle);
    return q ? std::optional<std::uint64_t>(q->seq) : std::nullopt;
}

bool OfflineChannel::mark_delivered(std::uint64_t seq) noexcept {
    // Only an undelivered item matches, so marking the same seq a second time returns false.
    const auto it = std::ranges::find_if(outbox_, [seq](const OutboxItem& i) { return !i.delivered && i.seq == seq; });
    if (it == outbox_.end()) return false;
    it->delivered = true;
    return true;
}

std::size_t OfflineChannel::drop_delivered() noexcept {
    // Returns how many items were removed.
    return static_cast<std::size_t>(std::erase_if(outbox_, [](const OutboxItem& i) { return i.delivered; }));
}

std::expected<Bytes, offline::OfflineError> OfflineChannel::ingest(ByteView envelope) { return rx_.ingest(envelope); }

std::optional<prekey::PrekeyBundle> OfflineChannel::publish_prekey(const identity::Identity& identity,
                                                                   std::uint64_t expiry) {
    // `restore` rejects a snapshot holding more than `max_prekeys` records, so this cap keeps
    // every snapshot restorable.
    if (rx_.prekey_count() >= max_prekeys) return std::nullopt;
    auto [priv, bundle] = prekey::OneTimePrekey::generate(identity, expiry);
    rx_.store_prekey(std::move(priv));
    // The private half stays in `rx_`, and only the bundle goes back to the caller.
    return std::move(bundle);
}

void OfflineChannel::prune_prekeys(std::uint64_t now) { rx_.prune_prekeys(now); }

namespace {

template <class T>
void put(SecretBytes& out, T v) {
    // Writes `sizeof(T)` bytes, most significant first, matching what `Cursor::u32`/`u64` read
    // back.
    out.append(internal::be_bytes<T>(v));
}

}  // namespace

SecretBytes OfflineChannel::snapshot() const {
    // Chain keys go from the chains' holders into wiped copies and from
    // there into the wiped output; no plain copy is made.
    const sendchain::SecretChainState tx = tx_.secret_state();
    const sendchain::SecretChainState rx = rx_.secret_state();
    const std::vector<SecretBytes> prekeys = rx_.export_prekeys();

    std::size_t total = snapshot_fixed_len + prekeys.size() * prekey::private_len;
    // Each item takes 13 bytes of header (8 for seq, 1 for the delivered flag, 4 for the blob
    // length) plus its blob.
    for (const OutboxItem& i : outbox_) total += 13 + i.blob.size();
    SecretBytes out;
    out.reserve(total);

    out.push_back(snapshot_version);
    out.append(tx.ck.bytes());
    put<std::uint64_t>(out, tx.index);
    out.append(rx.ck.bytes());
    put<std::uint64_t>(out, rx.index);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(prekeys.size()));
    for (const SecretBytes& p : prekeys) out.append(p.bytes());
    put<std::uint32_t>(out, static_cast<std::uint32_t>(outbox_.size()));
    for (const OutboxItem& i : outbox_) {
        put<std::uint64_t>(out, i.seq);
        out.push_back(i.delivered ? 1 : 0);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(i.blob.size()));
        out.append(i.blob);
    }
    return out;
}

std::optional<OfflineChannel> OfflineChannel::restore(Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                                      ByteView snapshot) {
    Cursor c(snapshot);
    // Every field below must be read in exactly the order `snapshot` writes it.
    const auto version = c.u8();
    if (!version || *version != snapshot_version) return std::nullopt;
    // The chain keys are held in wiped storage from the moment they are read.
    SecretArray<32> tx_ck, rx_ck;
    const auto read_key = [&c](SecretArray<32>& k) {
        const auto v = c.take(32);
        if (v) std::copy(v->begin(), v->end(), k.mutable_bytes().begin());
        return v.has_value();
    };
    const bool tx_ok = read_key(tx_ck);
    const auto tx_index = c.u64();
    const bool rx_ok = read_key(rx_ck);
    const auto rx_index = c.u64();
    // The reads run even after one fails; a short buffer only makes later reads fail too, and this
    // single check rejects the lot.
    if (!tx_ok || !tx_index || !rx_ok || !rx_index) return std::nullopt;

    const auto p = c.u32();
    // The count is bounded before `reserve`, so a corrupt count cannot request a huge allocation.
    if (!p || *p > max_prekeys) return std::nullopt;
    std::vector<ByteView> records;
    records.reserve(*p);
    for (std::uint32_t k = 0; k < *p; ++k) {
        // Records stay views into `snapshot` for now and are only parsed once the whole buffer has
        // checked out.
        const auto r = c.take(prekey::private_len);
        if (!r) return std::nullopt;
        records.push_back(*r);
    }

    const auto n = c.u32();
    if (!n || *n > max_items) return std::nullopt;
    std::vector<OutboxItem> items;
    items.reserve(*n);
    for (std::uint32_t k = 0; k < *n; ++k) {
        const auto seq = c.u64();
        const auto delivered = c.u8();
        const auto len = c.u32();
        // Any nonzero flag byte restores the item as delivered.
        if (!seq || !delivered || !len || *len > max_blob) return std::nullopt;
        const auto blob = c.take(*len);
        if (!blob) return std::nullopt;
        items.push_back(OutboxItem{*seq, Bytes(blob->begin(), blob->end()), *delivered != 0});
    }
    // Trailing bytes after the last item make the snapshot invalid.
    if (!c.at_end()) return std::nullopt;

    // Everything has been read and checked; only now are keys derived and
    // prekeys parsed.
    auto rx = offline::RecipientOffline::from_state(root, peer_id, rx_ck.expose_copy(), *rx_index);
    // Records that fail to parse are skipped, not treated as errors, and pruning then drops any
    // prekey whose expiry is at or before `now`.
    rx.import_prekeys(records);
    rx.prune_prekeys(now);
    auto tx = offline::SenderOffline::from_state(root, local_id, tx_ck.expose_copy(), *tx_index);
    return OfflineChannel(std::move(tx), std::move(rx), std::move(items));
}

}  // namespace quenzel_core::outbox

namespace quenzel_core::outbox {

std::optional<OfflineChannel> OfflineChannel::restore(Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                                      ByteView snapshot, ByteView receiving_state) {
    // The snapshot is fully validated on its own first; `receiving_state` can only replace its
    // receiving chain.
    auto ch = restore(root, local_id, peer_id, now, snapshot);
    if (!ch) return std::nullopt;
    auto rx = offline::RecipientOffline::from_receiving_state(root, peer_id, receiving_state);
    if (!rx) return std::nullopt;
    const auto a = ch->rx_.secret_state();
    const auto b = rx->secret_state();
    // A different chain key or index means the imported state does not belong to this snapshot, so
    // restoring fails.
    if (a.ck != b.ck || a.index != b.index) return std::nullopt;
    for (const SecretBytes& p : ch->rx_.export_prekeys())
        if (auto k = prekey::OneTimePrekey::from_bytes(p.bytes())) rx->store_prekey(std::move(*k));
    ch->rx_ = std::move(*rx);
    return ch;
}

}  // namespace quenzel_core::outbox
