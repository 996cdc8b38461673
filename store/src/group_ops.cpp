// The store's group operations: each one transaction over the group's rows
// (and, for distribution, the channels' outboxes). The rows and their
// loading are in internal/group_state.*.
#include <algorithm>

#include "internal/state.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::store {

using internal::Chan;
using internal::Grp;
using internal::Kind;
using internal::Tx;

namespace {

bool valid_name(std::string_view name) noexcept { return !name.empty() && name.size() <= max_name_len; }

// Runs `body(tx, dirty)` as one transaction. A refusal given before `body`
// changed anything in memory (`dirty` still false) needs no reload; any
// other failure (a refusal after a change, or a failed write) leaves the
// state stale, and it is reloaded from the file once the guard has rolled
// back.
template <class T, class Body>
Result<T> group_transact(Store::State& s, Body&& body) {
    std::optional<Result<T>> out;
    bool dirty = false;
    {
        Tx tx(s);
        if (tx.began() != SQLITE_OK) return std::unexpected(internal::code_of(tx.began()));
        s.stale = true;
        out.emplace(body(tx, dirty));
        if (!*out && !dirty && out->error().code() != Code::DiskFull && out->error().code() != Code::Io) {
            s.stale = false;
            return std::move(*out);
        }
        if (*out) {
            if (auto r = tx.commit(); !r) out.emplace(std::unexpected(r.error()));
        }
    }
    if (!*out) {
        (void)s.refresh();
        return std::move(*out);
    }
    s.stale = false;
    return std::move(*out);
}

// `group_transact` on the named group: `body(tx, group, dirty)`.
template <class T, class Body>
Result<T> group_op(Store::State& s, std::string_view name, Body&& body) {
    if (auto r = s.refresh(); !r) return std::unexpected(r.error());
    Grp* g = s.find_group(name);
    if (!g) return std::unexpected(Code::NoGroup);
    return group_transact<T>(s, [&](Tx& tx, bool& dirty) { return body(tx, *g, dirty); });
}

// The inbox row of an opened message.
SecretBytes inbox_row(const group::Decrypted& d) {
    SecretBytes row(32 + 4 + 8 + d.content.size());
    auto at = std::copy(d.sender_id.begin(), d.sender_id.end(), row.mutable_bytes().begin());
    for (int i = 3; i >= 0; --i) *at++ = static_cast<std::uint8_t>(d.epoch >> (8 * i));
    for (int i = 7; i >= 0; --i) *at++ = static_cast<std::uint8_t>(d.index >> (8 * i));
    std::copy(d.content.begin(), d.content.end(), at);
    return row;
}

GroupInboxItem to_inbox(Tx& tx, Grp& g, group::Decrypted& d) {
    GroupInboxItem item{g.head.next_row++, d.sender_id, d.epoch, d.index, SecretBytes(d.content)};
    tx.put(g, Kind::GroupInbox, item.id, inbox_row(d).bytes());
    wipe(d.content);
    g.inbox_rows.insert(item.id);
    return item;
}

// The opened record of one of a group's rows (an inbox row or a held
// message), read from the file by its rowid. Damaged unless the row is
// still the one the head's digest covers: the group's, of that kind and row
// key, with the mark the group holds for it.
Result<SecretBytes> group_row(Store::State& s, const Grp& g, Kind k, std::uint64_t row) {
    const auto m = g.marks.find(row);
    if (m == g.marks.end()) return std::unexpected(Code::Damaged);
    internal::Use u(s.st.rec_at);
    u->bind(1, m->second.rowid);
    const int rc = u->step();
    if (rc == SQLITE_DONE) return std::unexpected(Code::Damaged);
    if (rc != SQLITE_ROW) return std::unexpected(internal::code_of(rc));
    const ByteView v = u->blob(3);
    if (u->blob(0).size() != g.id.size() || !std::ranges::equal(u->blob(0), g.id) ||
        u->int64(1) != static_cast<std::uint8_t>(k) || u->int64(2) != static_cast<std::int64_t>(row) ||
        !ct_equal(m->second.mark, s.keys.mark(k, g.id, row, v)))
        return std::unexpected(Code::Damaged);
    auto plain = internal::open_record(s.keys, k, g.id, row, v);
    if (!plain) return std::unexpected(Code::Damaged);
    return std::move(*plain);
}

void drop_held(Tx& tx, Grp& g, std::uint64_t row) {
    tx.del(g, row);
    g.held.erase(row);
}

// Holds a message refused for want of its record, dropping the oldest of
// its sender past `max_held_per_sender` and the oldest of the group past
// `max_held_per_group`.
void hold(Tx& tx, Grp& g, ByteView message) {
    auto meta = internal::held_meta(message);
    if (!meta) return;  // the session refuses a message this short as Malformed first
    std::size_t of_sender = 0;
    for (const auto& [row, h] : g.held) of_sender += h.sender_id == meta->sender_id ? 1 : 0;
    if (of_sender >= max_held_per_sender) {
        const auto it = std::ranges::find_if(g.held, [&](const auto& e) { return e.second.sender_id == meta->sender_id; });
        drop_held(tx, g, it->first);
    }
    if (g.held.size() >= max_held_per_group) drop_held(tx, g, g.held.begin()->first);
    const std::uint64_t row = g.head.next_row++;
    tx.put(g, Kind::GroupHeld, row, message);
    g.held.emplace(row, std::move(*meta));
}

// Tries the sender's held messages again, in ascending (epoch, index)
// order, each read back from its row; gives how many opened.
Result<std::size_t> retry_held(Store::State& s, Tx& tx, Grp& g, const group::PartyId& sender) {
    std::vector<std::pair<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t>> order;
    for (const auto& [row, h] : g.held)
        if (h.sender_id == sender) order.push_back({{h.epoch, h.index}, row});
    std::ranges::sort(order);
    std::size_t released = 0;
    for (const auto& [at, row] : order) {
        const auto message = group_row(s, g, Kind::GroupHeld, row);
        if (!message) return std::unexpected(message.error());
        auto d = g.session->decrypt(message->bytes());
        if (!d && d.error() == group::GroupError::UnknownEpoch()) continue;
        drop_held(tx, g, row);
        if (d) {
            tx.touch(g, d->sender_id);
            (void)to_inbox(tx, g, *d);
            ++released;
        }
    }
    return released;
}

// Queues `record` into each of `channels` (all present: checked first).
Result<std::vector<Queued>> queue_record(Store::State& s, Tx& tx, ByteView record,
                                         std::span<const std::string_view> channels, bool& dirty) {
    std::vector<Chan*> targets;
    for (std::string_view name : channels) {
        Chan* c = s.find(name);
        if (!c) return std::unexpected(Code::NoChannel);
        targets.push_back(c);
    }
    std::vector<Queued> out;
    out.reserve(targets.size());
    for (Chan* c : targets) {
        auto q = c->ch->queue_envelope(record);
        if (!q) return std::unexpected(Code::Refused);
        dirty = true;
        c->outbox_rows.push_back(c->head.next_row++);
        internal::put_item(tx, *c, c->ch->items().size() - 1);
        out.push_back(Queued{q->seq, std::move(q->envelope)});
    }
    return out;
}

Result<GroupKeyChange> key_change(Store::State& s, Tx& tx, Grp& g, std::expected<group::Record, group::GroupError> r,
                                  std::span<const std::string_view> channels, bool& dirty) {
    if (!r) return std::unexpected(Error::group_rejected(r.error()));
    dirty = true;
    tx.touch(g);
    auto queued = queue_record(s, tx, r->bytes(), channels, dirty);
    if (!queued) return std::unexpected(queued.error());
    return GroupKeyChange{std::move(*r), std::move(*queued)};
}

}  // namespace

std::vector<std::string> Store::groups() const {
    std::vector<std::string> out;
    for (const auto& [id, g] : s_->groups) out.push_back(g.head.name);
    std::ranges::sort(out);
    return out;
}

const group::GroupSession* Store::group_session(std::string_view name) const {
    if (!s_->refresh()) return nullptr;
    const Grp* g = s_->find_group(name);
    return g ? &*g->session : nullptr;
}

Result<void> Store::create_group(std::string_view name, Id32 group_id, Id32 self_id, std::uint32_t first_epoch) {
    if (!valid_name(name)) return std::unexpected(Code::BadInput);
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    if (s_->find_group(name)) return std::unexpected(Code::GroupExists);
    return group_transact<void>(*s_, [&](Tx& tx, bool& dirty) -> Result<void> {
        dirty = true;
        Grp fresh;
        fresh.id = internal::group_id_of(s_->keys, name);
        fresh.head.name = std::string(name);
        fresh.session = group::GroupSession::create(group_id, self_id, first_epoch);
        Grp& g = s_->groups.emplace(fresh.id, std::move(fresh)).first->second;
        tx.touch(g);
        return {};
    });
}

Result<Bytes> Store::group_encrypt(std::string_view name, ByteView content) {
    return group_op<Bytes>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) -> Result<Bytes> {
        auto m = g.session->encrypt(content);
        if (!m) return std::unexpected(Error::group_rejected(m.error()));
        dirty = true;
        tx.touch(g);  // the advanced sender key is in the head's own part, written before the commit
        return std::move(*m);
    });
}

Result<GroupReceived> Store::group_decrypt(std::string_view name, ByteView message) {
    return group_op<GroupReceived>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) -> Result<GroupReceived> {
        auto d = g.session->decrypt(message);
        if (d) {
            dirty = true;
            tx.touch(g, d->sender_id);
            return GroupReceived{to_inbox(tx, g, *d), std::nullopt};
        }
        const group::GroupError e = d.error();
        const bool unknown = e == group::GroupError::UnknownSender() || e == group::GroupError::UnknownEpoch();
        // The own id: no record of it ever comes, so there is nothing to wait for.
        const bool own = message.size() >= group::header_len &&
                         std::ranges::equal(message.subspan(33, 32), g.session->self_id());
        if (!unknown || own) return std::unexpected(Error::group_rejected(e));
        dirty = true;
        hold(tx, g, message);
        return GroupReceived{std::nullopt, e};
    });
}

Result<GroupAdded> Store::add_group_record(std::string_view name, std::string_view channel, ByteView record) {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    if (!s_->find_group(name)) return std::unexpected(Code::NoGroup);
    const Chan* c = s_->find(channel);
    if (!c) return std::unexpected(Code::NoChannel);
    const group::PartyId from = c->head.peer_id;
    return group_op<GroupAdded>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) -> Result<GroupAdded> {
        auto a = g.session->add(record, from);
        if (!a) return std::unexpected(Error::group_rejected(a.error()));
        GroupAdded out{*a, 0};
        if (*a != group::AddOutcome::Added) return out;  // nothing changed: no write
        dirty = true;
        tx.touch(g, from);
        const auto released = retry_held(*s_, tx, g, from);
        if (!released) return std::unexpected(released.error());
        out.released = *released;
        return out;
    });
}

Result<std::vector<Queued>> Store::distribute(std::string_view name, std::span<const std::string_view> channels) {
    return group_op<std::vector<Queued>>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) -> Result<std::vector<Queued>> {
        const auto r = g.session->distribution();
        if (!r) return std::unexpected(Error::group_rejected(r.error()));
        return queue_record(*s_, tx, r->bytes(), channels, dirty);
    });
}

Result<GroupKeyChange> Store::rotate_group(std::string_view name, std::span<const std::string_view> channels) {
    return group_op<GroupKeyChange>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) {
        return key_change(*s_, tx, g, g.session->rotate(), channels, dirty);
    });
}

Result<GroupKeyChange> Store::remove_member(std::string_view name, Id32 member_id, std::span<const std::string_view> channels) {
    return group_op<GroupKeyChange>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) {
        auto r = g.session->remove(member_id);
        if (r) {
            group::PartyId gone{};
            std::ranges::copy(member_id, gone.begin());
            tx.touch(g, gone);  // its row goes, if it had one
        }
        return key_change(*s_, tx, g, std::move(r), channels, dirty);
    });
}

Result<std::vector<GroupInboxItem>> Store::group_inbox(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Grp* g = s_->find_group(name);
    if (!g) return std::unexpected(Code::NoGroup);
    std::vector<GroupInboxItem> out;
    out.reserve(g->inbox_rows.size());
    for (const std::uint64_t row : g->inbox_rows) {
        const auto plain = group_row(*s_, *g, Kind::GroupInbox, row);
        if (!plain) return std::unexpected(plain.error());
        if (plain->size() < 32 + 4 + 8) return std::unexpected(Code::Damaged);
        const ByteView p = plain->bytes();
        GroupInboxItem item;
        item.id = row;
        std::copy_n(p.begin(), 32, item.sender_id.begin());
        for (std::size_t i = 32; i < 36; ++i) item.epoch = (item.epoch << 8) | p[i];
        for (std::size_t i = 36; i < 44; ++i) item.index = (item.index << 8) | p[i];
        item.content = SecretBytes(p.subspan(44));
        out.push_back(std::move(item));
    }
    return out;
}

Result<void> Store::group_ack(std::string_view name, std::uint64_t id) {
    return group_op<void>(*s_, name, [&](Tx& tx, Grp& g, bool& dirty) -> Result<void> {
        if (!g.inbox_rows.contains(id)) return std::unexpected(Code::NotFound);
        dirty = true;
        tx.del(g, id);
        g.inbox_rows.erase(id);
        return {};
    });
}

Result<std::size_t> Store::group_held(std::string_view name) const {
    if (auto r = s_->refresh(); !r) return std::unexpected(r.error());
    const Grp* g = s_->find_group(name);
    if (!g) return std::unexpected(Code::NoGroup);
    return g->held.size();
}

}  // namespace quenzel_core::store
