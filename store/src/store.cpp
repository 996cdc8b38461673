// The store's operations: reads of the loaded state, and every write as one
// transaction over it. Opening is in internal/open.cpp, the state as loaded
// and written in internal/state.*.
#include "quenzel_core/store.hpp"

#include <algorithm>

#include "internal/state.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::store {

using internal::Chan;
using internal::ChannelId;
using internal::Kind;
using internal::Tx;
using internal::Use;
using internal::put_item;
using internal::put_prekey;
using internal::sweep_prekeys;

namespace {

// Maps each listed Code to its enumerator's name; any other value, such as an integer cast to
// Code, gives "Unknown".
std::string_view code_name(Code c) noexcept {
    switch (c) {
        case Code::NotAStore: return "NotAStore";
        case Code::NewerSchema: return "NewerSchema";
        case Code::WrongKey: return "WrongKey";
        case Code::Damaged: return "Damaged";
        case Code::Busy: return "Busy";
        case Code::DiskFull: return "DiskFull";
        case Code::Io: return "Io";
        case Code::NoChannel: return "NoChannel";
        case Code::ChannelExists: return "ChannelExists";
        case Code::BadInput: return "BadInput";
        case Code::Refused: return "Refused";
        case Code::Rejected: return "Rejected";
        case Code::NotFound: return "NotFound";
        case Code::RolledBack: return "RolledBack";
        case Code::NoGroup: return "NoGroup";
        case Code::GroupExists: return "GroupExists";
        case Code::GroupRejected: return "GroupRejected";
    }
    return "Unknown";
}

}  // namespace

// Starts from the code's name and appends the offline refusal, then the group refusal, each in
// parentheses when present, so a rejected ingest reads "Rejected(...)" with the channel's reason
// inside.
std::string to_string(const Error& e) {
    std::string s(code_name(e.code()));
    if (e.refusal()) {
        s.push_back('(');
        s.append(offline::to_string(*e.refusal()));
        s.push_back(')');
    }
    if (e.group_refusal()) {
        s.push_back('(');
        s.append(group::to_string(*e.group_refusal()));
        s.push_back(')');
    }
    return s;
}

// ---- reads ----

std::vector<std::string> Store::channels() const {
    std::vector<std::string> out;
    for (const auto& [name, c] : s_->chans) out.push_back(name);  // ascending: the map's order
    return out;
}

const outbox::OfflineChannel* Store::channel(std::string_view name) const {
    // A failed refresh and an unknown name both give nullptr, so a caller cannot tell them apart
    // here; the Result-returning reads below keep the two apart.
    if (!s_->refresh()) return nullptr;
    const Chan* c = s_->find(name);
    return c ? &*c->ch : nullptr;
}

const identity::PublicKey& Store::identity_public_key() const noexcept { return s_->id->public_key(); }

std::uint64_t Store::generation() const noexcept { return s_->root.counter; }

Result<SecretBytes> Store::export_channel(std::string_view name) const {
    // Reads refresh first so they see the file's current state rather than a copy left stale by a
    // failed write.
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    return c->ch->snapshot();
}

Result<SecretBytes> Store::export_receiving_state(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    return c->ch->receiving_state();
}

Result<std::vector<std::pair<std::uint64_t, Bytes>>> Store::pending(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    std::vector<std::pair<std::uint64_t, Bytes>> out;
    // Each pending blob is copied into owned Bytes, so the result holds its own copies.
    for (auto [seq, blob] : c->ch->pending()) out.emplace_back(seq, Bytes(blob.begin(), blob.end()));
    return out;
}

Result<std::vector<InboxItem>> Store::inbox(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Chan* c = s_->find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    std::vector<InboxItem> out;
    out.reserve(c->inbox_rows.size());
    // Each inbox row is checked before it is opened: its mark must exist, the stored row must
    // still exist, its channel id, kind and row number must match, and the mark recomputed over
    // the stored blob must equal the one in memory; any mismatch gives Damaged for the whole call.
    for (const std::uint64_t row : c->inbox_rows) {
        // The row must still be the one the head's digest covers.
        const auto m = c->marks.find(row);
        if (m == c->marks.end()) return std::unexpected(Code::Damaged);
        Use u(s_->st.rec_at);
        u->bind(1, m->second.rowid);
        const int rc = u->step();
        // SQLITE_DONE means no row under that rowid: the record vanished although memory still
        // lists it.
        if (rc == SQLITE_DONE) return std::unexpected(Code::Damaged);
        if (rc != SQLITE_ROW) return std::unexpected(internal::code_of(rc));
        const ByteView v = u->blob(3);
        if (u->blob(0).size() != c->id.size() || !std::ranges::equal(u->blob(0), c->id) ||
            u->int64(1) != static_cast<std::uint8_t>(Kind::Inbox) || u->int64(2) != static_cast<std::int64_t>(row) ||
            !ct_equal(m->second.mark, s_->keys.mark(Kind::Inbox, c->id, row, v)))
            return std::unexpected(Code::Damaged);
        // Decryption is bound to kind, channel id and row number, so a blob moved under another
        // row would not open either.
        auto plain = internal::open_record(s_->keys, Kind::Inbox, c->id, row, v);
        if (!plain) return std::unexpected(Code::Damaged);
        out.push_back(InboxItem{row, std::move(*plain)});
    }
    return out;
}

// ---- writes ----

namespace {

// Runs `body(tx)` as one transaction. `body` gives the operation's result
// or error; a refusal (any error but DiskFull and Io) comes before any row
// was written and needs no reload (the core changes nothing when it
// refuses); any other failure leaves the state stale and reloads it once the
// guard has rolled back.
template <class T, class Body>
Result<T> transact(Store::State& s, Body&& body) {
    // Refreshing before the guard is created lets `body` see the file's current state, and the
    // Chan pointers it receives come from that state.
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    std::optional<Result<T>> out;
    {
        Tx tx(s);
        if (tx.began() != SQLITE_OK) return std::unexpected(internal::code_of(tx.began()));
        // Set before the body runs: if the body fails with DiskFull or Io, memory may already hold
        // changes that the rollback undoes, and the reload below clears them.
        s.stale = true;
        out.emplace(body(tx));
        // Example: a queue refused by the channel returns Refused here with stale reset, and the
        // guard's destructor discards the empty transaction.
        if (!*out && out->error().code() != Code::DiskFull && out->error().code() != Code::Io) {
            s.stale = false;  // a refusal: nothing changed in memory, the guard rolls back
            return std::move(*out);
        }
        if (*out) {
            // A failed commit turns a successful result into that commit error, so the path below
            // reloads memory to match the rolled-back file.
            if (auto r = tx.commit(); !r) out.emplace(std::unexpected(r.error()));
        }
    }  // the guard has rolled back here unless the commit succeeded
    if (!*out) {
        (void)s.refresh();  // back to the file's state
        return std::move(*out);
    }
    s.stale = false;
    return std::move(*out);
}

// `transact` on the named channel: `body(tx, chan)`.
template <class T, class Body>
Result<T> write_op(Store::State& s, std::string_view name, Body&& body) {
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    Chan* c = s.find(name);
    if (!c) return std::unexpected(Code::NoChannel);
    // The lambda captures `c`, the channel found after the refresh above, and hands it to `body`
    // inside the transaction.
    return transact<T>(s, [&](Tx& tx) { return body(tx, *c); });
}

Result<InboxItem> ingest_one(Tx& tx, Chan& c, ByteView envelope) {
    // On failure nothing has changed yet: next_row is advanced only after the envelope opens.
    auto plain = c.ch->ingest(envelope);
    if (!plain) return std::unexpected(Error::rejected(plain.error()));
    // The plaintext is moved into SecretBytes by copy and the original buffer wiped before the row
    // is written.
    InboxItem item{c.head.next_row++, SecretBytes(*plain)};
    wipe(*plain);
    tx.put(c, Kind::Inbox, item.id, item.content.bytes());
    c.inbox_rows.insert(item.id);
    // Prekey rows are swept after the ingest, with the channel's prekey set as this ingest left
    // it.
    sweep_prekeys(tx, c);
    return item;
}

Result<Queued> queue_one(Tx& tx, Chan& c, ByteView content, const prekey::PrekeyBundle* bundle) {
    auto q = bundle ? c.ch->queue_envelope(content, *bundle) : c.ch->queue_envelope(content);
    if (!q) return std::unexpected(Code::Refused);
    // outbox_rows and the channel's items stay paired by position; the new row number goes last
    // because the new item is taken to be the last item.
    c.outbox_rows.push_back(c.head.next_row++);
    // The row is written from the item the channel holds; the caller gets
    // the copy queueing already made.
    put_item(tx, c, c.ch->items().size() - 1);
    return Queued{q->seq, std::move(q->envelope)};
}

Result<void> mark_one(Tx& tx, Chan& c, std::uint64_t seq) {
    const auto& items = c.ch->items();
    // The position is found before mark_delivered changes the item, so put_item rewrites the same
    // slot; an unknown or already delivered seq gives NotFound.
    const auto it = std::ranges::find_if(items, [seq](const auto& i) { return !i.delivered && i.seq == seq; });
    if (it == items.end() || !c.ch->mark_delivered(seq)) return std::unexpected(Code::NotFound);
    put_item(tx, c, static_cast<std::size_t>(it - items.begin()));
    return {};
}

// Deletes delivered rows and keeps the others in order, so outbox_rows stays aligned with items
// after drop_delivered removes the same entries; e.g. items [delivered, pending, delivered] with
// rows [5, 6, 7] delete 5 and 7, keep [6], and return 2.
std::size_t drop_all(Tx& tx, Chan& c) {
    const auto& items = c.ch->items();
    std::vector<std::uint64_t> keep;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].delivered) tx.del(c, c.outbox_rows[i]);
        else keep.push_back(c.outbox_rows[i]);
    }
    c.outbox_rows = std::move(keep);
    tx.touch(c);
    return c.ch->drop_delivered();
}

Result<void> ack_one(Tx& tx, Chan& c, std::uint64_t id) {
    // Only ids still listed in memory can be acknowledged; a second ack of the same id gives
    // NotFound.
    if (!c.inbox_rows.contains(id)) return std::unexpected(Code::NotFound);
    tx.del(c, id);
    c.inbox_rows.erase(id);
    return {};
}

// Each op looks up its own channel, so an unknown name fills only that op's slot with NoChannel
// rather than failing the batch.
Result<Outcome> apply_one(Store::State& s, Tx& tx, const Op& op) {
    Chan* c = s.find(op.channel);
    if (!c) return std::unexpected(Code::NoChannel);
    Outcome out;
    switch (op.kind) {
        case Op::Kind::Queue: {
            auto q = queue_one(tx, *c, op.bytes, nullptr);
            if (!q) return std::unexpected(q.error());
            out.queued = std::move(*q);
            return out;
        }
        case Op::Kind::Ingest: {
            auto r = ingest_one(tx, *c, op.bytes);
            if (!r) return std::unexpected(r.error());
            out.received = std::move(*r);
            return out;
        }
        case Op::Kind::MarkDelivered:
            if (auto r = mark_one(tx, *c, op.number); !r) return std::unexpected(r.error());
            return out;
        case Op::Kind::DropDelivered: out.dropped = drop_all(tx, *c); return out;
        case Op::Kind::Ack:
            if (auto r = ack_one(tx, *c, op.number); !r) return std::unexpected(r.error());
            return out;
    }
    // Reached only for an Op::Kind value outside the cases above.
    return std::unexpected(Code::BadInput);
}

// Names must be non-empty and at most max_name_len bytes long.
bool valid_name(std::string_view name) noexcept { return !name.empty() && name.size() <= max_name_len; }

}  // namespace

Result<void> Store::create_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id) {
    if (!valid_name(name)) return std::unexpected(Code::BadInput);
    auto snap = outbox::OfflineChannel(root, local_id, peer_id).snapshot();
    // A new channel goes through the import path with its own fresh snapshot and time 0, so
    // creation and import write rows the same way.
    return import_channel(name, root, local_id, peer_id, 0, snap.bytes());
}

Result<void> Store::import_channel(std::string_view name, Id32 root, Id32 local_id, Id32 peer_id, std::uint64_t now,
                                   ByteView snapshot) {
    if (!valid_name(name)) return std::unexpected(Code::BadInput);
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    // A duplicate name is refused before any transaction begins.
    if (s_->find(name)) return std::unexpected(Code::ChannelExists);
    auto ch = outbox::OfflineChannel::restore(root, local_id, peer_id, now, snapshot);
    if (!ch) return std::unexpected(Code::BadInput);

    // Import runs its own transaction: its only failures after this point are beginning and
    // committing, and a failed commit must also remove the channel just added to memory.
    Result<void> out;
    {
        Tx tx(*s_);
        if (tx.began() != SQLITE_OK) return std::unexpected(internal::code_of(tx.began()));
        s_->stale = true;
        Chan fresh;
        fresh.id = s_->keys.channel_id(name);
        fresh.head.root = SecretArray<32>(root);
        std::ranges::copy(local_id, fresh.head.local_id.begin());
        std::ranges::copy(peer_id, fresh.head.peer_id.begin());
        fresh.head.name = std::string(name);
        fresh.ch = std::move(*ch);
        // The channel enters the map before the commit; if the commit fails, the refresh below
        // drops it again.
        Chan& c = s_->chans.emplace(std::string(name), std::move(fresh)).first->second;
        // Every restored item gets a fresh row number in order, pairing outbox_rows with items by
        // position as queue_one does.
        for (std::size_t i = 0; i < c.ch->items().size(); ++i) {
            c.outbox_rows.push_back(c.head.next_row++);
            put_item(tx, c, i);
        }
        // Each prekey the restored receiver holds gets its row, so a later sweep finds them
        // stored.
        for (const auto& pid : c.ch->rx().prekey_ids()) put_prekey(tx, c, pid);
        tx.touch(c);
        out = tx.commit();
    }
    if (!out) {
        (void)s_->refresh();  // rolled back: drop the channel from memory too
        return out;
    }
    s_->stale = false;
    return {};
}

Result<Queued> Store::queue(std::string_view name, ByteView content) {
    return write_op<Queued>(*s_, name, [&](Tx& tx, Chan& c) { return queue_one(tx, c, content, nullptr); });
}

Result<Queued> Store::queue(std::string_view name, ByteView content, const prekey::PrekeyBundle& bundle) {
    return write_op<Queued>(*s_, name, [&](Tx& tx, Chan& c) { return queue_one(tx, c, content, &bundle); });
}

// Each content gets its own Result and the outer result succeeds, so one refused content does not
// roll back the others; e.g. three contents with the second refused commit the first and third.
Result<std::vector<Result<Queued>>> Store::queue_batch(std::string_view name, std::span<const ByteView> contents) {
    return write_op<std::vector<Result<Queued>>>(*s_, name, [&](Tx& tx, Chan& c) {
        std::vector<Result<Queued>> out;
        out.reserve(contents.size());
        for (ByteView b : contents) out.push_back(queue_one(tx, c, b, nullptr));
        return Result<std::vector<Result<Queued>>>(std::move(out));
    });
}

Result<void> Store::mark_delivered(std::string_view name, std::uint64_t seq) {
    return write_op<void>(*s_, name, [&](Tx& tx, Chan& c) { return mark_one(tx, c, seq); });
}

Result<std::size_t> Store::drop_delivered(std::string_view name) {
    return write_op<std::size_t>(*s_, name, [&](Tx& tx, Chan& c) { return Result<std::size_t>(drop_all(tx, c)); });
}

Result<InboxItem> Store::ingest(std::string_view name, ByteView envelope) {
    return write_op<InboxItem>(*s_, name, [&](Tx& tx, Chan& c) { return ingest_one(tx, c, envelope); });
}

// A rejected envelope fills its own slot while the accepted ones in the batch are still committed
// together.
Result<std::vector<Result<InboxItem>>> Store::ingest_batch(std::string_view name, std::span<const ByteView> envelopes) {
    return write_op<std::vector<Result<InboxItem>>>(*s_, name, [&](Tx& tx, Chan& c) {
        std::vector<Result<InboxItem>> out;
        out.reserve(envelopes.size());
        for (ByteView e : envelopes) out.push_back(ingest_one(tx, c, e));
        tx.touch(c);
        return Result<std::vector<Result<InboxItem>>>(std::move(out));
    });
}

Result<void> Store::ack(std::string_view name, std::uint64_t id) {
    return write_op<void>(*s_, name, [&](Tx& tx, Chan& c) { return ack_one(tx, c, id); });
}

// All ops, across any channels, commit in one transaction; an op that fails only fills its own
// slot.
Result<std::vector<Result<Outcome>>> Store::apply(std::span<const Op> ops) {
    return transact<std::vector<Result<Outcome>>>(*s_, [&](Tx& tx) {
        std::vector<Result<Outcome>> out;
        out.reserve(ops.size());
        for (const Op& op : ops) out.push_back(apply_one(*s_, tx, op));
        return Result<std::vector<Result<Outcome>>>(std::move(out));
    });
}

Result<prekey::PrekeyBundle> Store::publish_prekey(std::string_view name, std::uint64_t expiry) {
    return write_op<prekey::PrekeyBundle>(*s_, name, [&](Tx& tx, Chan& c) -> Result<prekey::PrekeyBundle> {
        // The bundle is made with the store's identity key; a refusal becomes Refused and writes
        // nothing.
        auto bundle = c.ch->publish_prekey(*s_->id, expiry);
        if (!bundle) return std::unexpected(Code::Refused);
        put_prekey(tx, c, bundle->id);
        return std::move(*bundle);
    });
}

Result<std::size_t> Store::prune_prekeys(std::string_view name, std::uint64_t now) {
    return write_op<std::size_t>(*s_, name, [&](Tx& tx, Chan& c) -> Result<std::size_t> {
        const std::size_t before = c.ch->rx().prekey_count();
        c.ch->prune_prekeys(now);
        sweep_prekeys(tx, c);
        tx.touch(c);
        // The difference of the prekey counts gives the number removed; e.g. 5 before and 2 after
        // returns 3.
        return before - c.ch->rx().prekey_count();
    });
}

}  // namespace quenzel_core::store
