/*
 * Implements the SQLite helpers the store's writes share (mapping result codes, inserting and
 * rewriting rows), the per-channel row writers that run inside a Tx, and State::load. load first
 * scans the heads, so that each later row can be placed under a channel or group already known. It
 * then scans every other row, building an XOR digest and a count for each owner, and checks them
 * against the heads, the store record and count(*). Only after every check passes does it replace
 * chans, groups, root, root_rowid and id. The rowids and marks it records are what Tx later uses
 * to rewrite and delete rows.
 */
#include "internal/state.hpp"

#include "quenzel_core/fault.hpp"

namespace quenzel_core::store {

namespace internal {

// Only the primary code (the low byte) is looked at, so an extended code maps like its primary
// one, and every code not listed becomes Io.
Code code_of(int rc) noexcept {
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Code::Busy;
        case SQLITE_FULL: return Code::DiskFull;
        case SQLITE_CORRUPT: return Code::Damaged;
        case SQLITE_NOTADB: return Code::NotAStore;
        default: return Code::Io;
    }
}

// The kind is bound as its small integer (Outbox as 5). The sealed buffer is bound SQLITE_STATIC
// and Use resets the statement on return, so the buffer only has to live until step.
int add_row(Stmts& st, const ChannelId& ch, Kind k, std::uint64_t row, ByteView sealed) noexcept {
    Use u(st.add_rec);
    u->bind(1, ByteView(ch));
    u->bind(2, std::int64_t{static_cast<std::uint8_t>(k)});
    u->bind(3, static_cast<std::int64_t>(row));
    u->bind(4, sealed);
    return u->step();
}

// An UPDATE matching no row still returns SQLITE_DONE; Tx::set tells this case apart through
// sqlite3_changes.
int set_row(Stmts& st, std::int64_t rowid, ByteView sealed) noexcept {
    Use u(st.set_rec);
    u->bind(1, rowid);
    u->bind(2, sealed);
    return u->step();
}

// erase returns the next entry, so the iterator advances by hand only for kept prekeys. Each
// dropped prekey's row goes through tx.del, which also lowers the head's row count and digest.
void sweep_prekeys(Tx& tx, Chan& c) {
    for (auto it = c.prekey_rows.begin(); it != c.prekey_rows.end();) {
        if (c.ch->rx().has_prekey(it->first)) {
            ++it;
            continue;
        }
        tx.del(c, it->second);
        it = c.prekey_rows.erase(it);
    }
}

// A prekey that cannot be exported writes nothing. try_emplace with a placeholder of 0 tells a new
// id from a known one: only a new id takes next_row and advances it (next_row 7 gives row 7 and
// leaves 8), and a known id rewrites its own row.
void put_prekey(Tx& tx, Chan& c, const prekey::PrekeyId& id) {
    const auto form = c.ch->rx().export_prekey(id);
    if (!form) return;
    auto [it, fresh] = c.prekey_rows.try_emplace(id, 0);
    if (fresh) it->second = c.head.next_row++;
    tx.put(c, Kind::Prekey, it->second, form->bytes());
}

// outbox_rows[i] must already hold item i's row key, since outbox_rows runs parallel to the
// channel's items.
void put_item(Tx& tx, Chan& c, std::size_t i) {
    const outbox::OutboxItem& item = c.ch->items()[i];
    tx.put(c, Kind::Outbox, c.outbox_rows[i], internal::OutboxRow::encode(item.seq, item.delivered, item.blob));
}

// Writes big-endian, most significant byte first: a uint32 of 0x01020304 appends 01 02 03 04.
template <class T>
void put_be(SecretBytes& out, T v) {
    ByteArray<sizeof(T)> a{};
    for (std::size_t i = 0; i < sizeof(T); ++i) a[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    out.append(a);
}

}  // namespace internal

using internal::Chan;
using internal::ChannelId;
using internal::Kind;
using internal::Use;
using internal::put_be;

// Reads and verifies every record; on success replaces the in-memory state.
// Two scans of rec: the heads (channels' and groups'), then every other
// row, each placed by its columns (a row whose channel or group has no head
// is damage, as is a second row at one place); then the count of all rows.
Result<void> Store::State::load() {
    std::map<ChannelId, Chan> loaded;
    std::map<ChannelId, internal::Grp> loaded_groups;
    ByteArray<32> heads_digest{};
    // Each head later adds itself plus its row count, so one channel with 3 rows makes 6.
    std::int64_t expected_rows = 2;  // root, identity
    {
        Use u(st.heads);
        int rc;
        while ((rc = u->step()) == SQLITE_ROW) {
            const std::int64_t rowid = u->int64(0);
            const ByteView chv = u->blob(1);
            const auto kind = u->int64(2);
            // Every head sits at row key 0 under a 32-byte id.
            if (chv.size() != 32 || u->int64(3) != 0) return std::unexpected(Code::Damaged);
            ChannelId id{};
            std::copy(chv.begin(), chv.end(), id.begin());
            const ByteView v = u->blob(4);
            // One head per id, a channel's or a group's.
            if (loaded.contains(id) || loaded_groups.contains(id)) return std::unexpected(Code::Damaged);
            // sql_heads yields only kinds 4 and 8, so anything that is not a group head is read as
            // a channel head.
            if (kind == static_cast<int>(Kind::GroupHead)) {
                auto g = internal::load_group_head(keys, id, rowid, v);
                if (!g) return std::unexpected(g.error());
                internal::xor_into(heads_digest, g->head_at->mark);
                expected_rows += 1 + static_cast<std::int64_t>(g->head.rows);
                loaded_groups.emplace(id, std::move(*g));
                continue;
            }
            Chan c;
            c.id = id;
            const auto plain = internal::open_record(keys, Kind::Head, c.id, 0, v);
            if (!plain) return std::unexpected(Code::Damaged);
            auto head = internal::Head::parse(plain->bytes());
            // The name inside the head must derive back to the row's channel id, so a head sealed
            // for one id and stored under another fails here.
            if (!head || keys.channel_id(head->name) != c.id) return std::unexpected(Code::Damaged);
            c.head = std::move(*head);
            c.head_at = internal::Placed{rowid, keys.mark(Kind::Head, c.id, 0, v)};
            internal::xor_into(heads_digest, c.head_at->mark);
            expected_rows += 1 + static_cast<std::int64_t>(c.head.rows);
            loaded.emplace(id, std::move(c));
        }
        if (rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    }

    // Per channel, in row key order: the outbox items and the prekeys.
    struct Found {
        std::map<std::uint64_t, internal::OutboxRow> items;
        std::map<std::uint64_t, SecretBytes> prekeys;
        ByteArray<32> digest{};
        std::uint32_t rows = 0;
    };
    std::map<ChannelId, Found> found;
    std::optional<SecretBytes> root_plain, seed;
    std::int64_t new_root_rowid = 0;
    {
        Use u(st.rows);
        int rc;
        while ((rc = u->step()) == SQLITE_ROW) {
            const std::int64_t rowid = u->int64(0);
            const ByteView chv = u->blob(1);
            const auto kind = u->int64(2);
            const auto row = static_cast<std::uint64_t>(u->int64(3));
            const ByteView v = u->blob(4);
            if (chv.size() != 32) return std::unexpected(Code::Damaged);
            ChannelId ch{};
            std::copy(chv.begin(), chv.end(), ch.begin());
            // Rows of the store channel take neither a channel's nor a group's checks.
            if (ch == internal::store_channel) {
                // The store's own records: the store record and the identity, at row 0.
                if ((kind != static_cast<int>(Kind::Root) && kind != static_cast<int>(Kind::Identity)) || row != 0)
                    return std::unexpected(Code::Damaged);
                const Kind k = static_cast<Kind>(kind);
                auto& slot = k == Kind::Root ? root_plain : seed;
                // A filled slot means a second store record or identity, which is damage.
                if (slot) return std::unexpected(Code::Damaged);
                slot = internal::open_record(keys, k, ch, 0, v);
                if (!slot) return std::unexpected(Code::Damaged);
                if (k == Kind::Root) new_root_rowid = rowid;
                else identity_mark = keys.mark(k, ch, 0, v);
                continue;
            }
            // Group rows are looked up before channels, so a row whose id has no group head goes
            // on to the channel check, and fails there if no channel has it either.
            if (const auto gi = loaded_groups.find(ch); gi != loaded_groups.end()) {
                // A group's row: placed by the group's checks, counted here.
                internal::Grp& g = gi->second;
                if (auto r = internal::load_group_row(keys, g, kind, row, rowid, v); !r) return r;
                Found& f = found[g.id];
                internal::xor_into(f.digest, g.marks.at(row).mark);
                ++f.rows;
                continue;
            }
            const auto ci = loaded.find(ch);
            if (ci == loaded.end()) return std::unexpected(Code::Damaged);
            Chan& c = ci->second;
            // A channel row must be Outbox, Prekey or Inbox, with a row key from 1 to next_row -
            // 1. The c.marks lookup below rejects a second row at the same key.
            if (kind < static_cast<int>(Kind::Outbox) || kind > static_cast<int>(Kind::Inbox) || row == 0 ||
                row >= c.head.next_row)
                return std::unexpected(Code::Damaged);
            const Kind k = static_cast<Kind>(kind);
            auto plain = internal::open_record(keys, k, c.id, row, v);
            if (!plain || c.marks.contains(row)) return std::unexpected(Code::Damaged);
            const auto m = keys.mark(k, c.id, row, v);
            Found& f = found[c.id];
            internal::xor_into(f.digest, m);
            c.marks.emplace(row, internal::Placed{rowid, m});
            ++f.rows;
            if (k == Kind::Outbox) {
                auto item = internal::OutboxRow::parse(plain->bytes());
                if (!item) return std::unexpected(Code::Damaged);
                f.items.emplace(row, std::move(*item));
            } else if (k == Kind::Prekey) {
                if (plain->size() != prekey::private_len) return std::unexpected(Code::Damaged);
                f.prekeys.emplace(row, std::move(*plain));
            } else {
                c.inbox_rows.insert(row);
            }
        }
        if (rc != SQLITE_DONE) return std::unexpected(internal::code_of(rc));
    }
    // Both store records must have been seen exactly once.
    if (!root_plain || !seed) return std::unexpected(Code::Damaged);
    const auto new_root = internal::RootRecord::parse(root_plain->bytes());
    if (!new_root || seed->size() != 32) return std::unexpected(Code::Damaged);
    // The store record's digest covers the identity's mark as well as every head's mark.
    internal::xor_into(heads_digest, identity_mark);
    if (loaded.size() + loaded_groups.size() != new_root->heads || !ct_equal(heads_digest, new_root->digest))
        return std::unexpected(Code::Damaged);
    for (auto& [gid, g] : loaded_groups) {
        // found[gid] default-creates an empty entry for a group that has no rows, which matches
        // only a head with 0 rows and an all-zero digest.
        const Found& f = found[gid];
        if (f.rows != g.head.rows || !ct_equal(f.digest, g.head.digest)) return std::unexpected(Code::Damaged);
        if (auto r = internal::restore_group(g); !r) return r;
    }

    for (auto& [cid, c] : loaded) {
        Found& f = found[cid];
        if (f.rows != c.head.rows || !ct_equal(f.digest, c.head.digest)) return std::unexpected(Code::Damaged);
        std::vector<SecretBytes> prekeys;
        // Walked in row key order. Each prekey id is taken from the leading bytes of its private
        // form, and two rows holding the same id are damage.
        for (auto& [row, p] : f.prekeys) {
            prekey::PrekeyId pid{};
            std::copy_n(p.bytes().begin(), pid.size(), pid.begin());
            if (!c.prekey_rows.emplace(pid, row).second) return std::unexpected(Code::Damaged);
            prekeys.push_back(std::move(p));
        }
        std::vector<internal::OutboxRow> items;
        for (auto& [row, item] : f.items) {
            items.push_back(std::move(item));
            c.outbox_rows.push_back(row);
        }

        // The channel is rebuilt through the snapshot form and the receiving
        // state, so that the core checks every limit and form once more.
        auto rx = sendchain::RecvChain::import_state(c.head.receiving_state.bytes());
        if (!rx || prekeys.size() > outbox::max_prekeys || items.size() > outbox::max_items)
            return std::unexpected(Code::Damaged);
        const auto rx_state = rx->secret_state();
        // Snapshot order: version, sending chain key and index, receiving chain key and index,
        // prekey count and forms, then the item count and, for each item, seq, delivered byte,
        // envelope length and envelope.
        SecretBytes snap;
        snap.push_back(outbox::snapshot_version);
        snap.append(c.head.tx_ck.bytes());
        put_be<std::uint64_t>(snap, c.head.tx_index);
        snap.append(rx_state.ck.bytes());
        put_be<std::uint64_t>(snap, rx_state.index);
        put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(prekeys.size()));
        for (const SecretBytes& p : prekeys) snap.append(p.bytes());
        put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(items.size()));
        for (const internal::OutboxRow& i : items) {
            put_be<std::uint64_t>(snap, i.seq);
            snap.push_back(i.delivered ? 1 : 0);
            put_be<std::uint32_t>(snap, static_cast<std::uint32_t>(i.envelope.size()));
            snap.append(i.envelope);
        }
        // `now` = 0: nothing expires at load; pruning is the caller's call.
        c.ch = outbox::OfflineChannel::restore(c.head.root.bytes(), c.head.local_id, c.head.peer_id, 0, snap.bytes(),
                                               c.head.receiving_state.bytes());
        if (!c.ch) return std::unexpected(Code::Damaged);
    }

    {
        // Compares the table's total against expected_rows, which was summed from the heads' row
        // counts.
        Use u(st.count);
        const int rc = u->step();
        if (rc != SQLITE_ROW) return std::unexpected(internal::code_of(rc));
        if (u->int64(0) != expected_rows) return std::unexpected(Code::Damaged);
    }

    // In-memory state is replaced only here, after every check has passed; chans is keyed by the
    // name stored in each head.
    chans.clear();
    for (auto& [cid, c] : loaded) {
        std::string name = c.head.name;
        chans.emplace(std::move(name), std::move(c));
    }
    groups = std::move(loaded_groups);
    root = *new_root;
    root_rowid = new_root_rowid;
    // seed's size was checked to be 32 above, so the fixed-size first<32>() view fits.
    id = identity::Identity::from_seed(seed->bytes().first<32>());
    return {};
}

}  // namespace quenzel_core::store
