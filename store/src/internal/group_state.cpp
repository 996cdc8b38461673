/*
 * Encodes, parses and checks a group's records as they come from the file. `load_group_head` opens
 * the head at row 0 and checks that its name derives to the group id. `load_group_row` then takes
 * each other row, and it reads `g.head.next_row` and the own part from `g.head.session`, so the
 * head must be loaded first. Each row's mark is kept by row key. `restore_group` builds the
 * session from the head's own part and the collected sender parts, and it empties `parts`.
 */
#include "internal/group_state.hpp"

#include <algorithm>
#include <string_view>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/outbox.hpp"

namespace quenzel_core::store::internal {

namespace {

ByteView text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

template <class T>
ByteArray<sizeof(T)> be(T v) noexcept {
    ByteArray<sizeof(T)> a{};
    // Most significant byte first: a `std::uint32_t` 0x01020304 gives bytes 01 02 03 04.
    for (std::size_t i = 0; i < sizeof(T); ++i) a[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    return a;
}

template <class T>
T load_be(ByteView b) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b[i]);
    return v;
}

}  // namespace

// Layout: a 32-byte sender id, then at byte 32 a count of entries. Each entry is 80 bytes whose
// last 4 are a big-endian key count, followed by that many 40-byte keys. For example, a count of 1
// with 2 keys must total 33 + 80 + 80 = 193 bytes.
bool whole_sender_part(ByteView p) noexcept {
    if (p.size() < 33) return false;
    std::size_t at = 33;
    for (std::uint8_t e = 0; e < p[32]; ++e) {
        if (p.size() - at < 80) return false;
        const auto keys = load_be<std::uint32_t>(p.subspan(at + 76, 4));
        // The test divides the remaining bytes by 40 rather than multiplying `keys` by 40, so the
        // check cannot overflow.
        if (keys > group::max_stored_keys || (p.size() - at - 80) / 40 < keys) return false;
        at += 80 + std::size_t{keys} * 40;
    }
    // Trailing bytes after the last entry count as damage, the same as a short part.
    return at == p.size();
}

// HMAC keyed by the name key over a fixed label, then over the name. The same name and keys always
// give the same id.
ChannelId group_id_of(const Keys& keys, std::string_view name) {
    const auto group_key = crypto::hmac_sha256(keys.name.bytes(), {text("quenzel/store/v1/group")});
    return crypto::hmac_sha256(group_key.bytes(), {text(name)}).expose_copy();
}

// Reads the sender id from bytes 33..65, the epoch from 65..69 and the index from 69..77 of the
// message header.
std::optional<HeldMeta> held_meta(ByteView m) {
    if (m.size() < group::header_len) return std::nullopt;
    HeldMeta h;
    std::copy_n(m.begin() + 33, 32, h.sender_id.begin());
    h.epoch = load_be<std::uint32_t>(m.subspan(65, 4));
    h.index = load_be<std::uint64_t>(m.subspan(69, 8));
    return h;
}

// Writes the fields in the order `parse` reads them, with the name length as a 16-bit big-endian
// value.
SecretBytes GroupHead::to_bytes() const {
    SecretBytes out(group_head_fixed_len + name.size() + session.size());
    auto at = out.mutable_bytes().begin();
    const auto put = [&at](ByteView b) { at = std::copy(b.begin(), b.end(), at); };
    const std::uint8_t fmt = record_format;
    put(ByteView(&fmt, 1));
    put(be(counter));
    put(be(next_row));
    put(be(rows));
    put(digest);
    put(be(static_cast<std::uint16_t>(name.size())));
    put(text(name));
    put(session.bytes());
    return out;
}

std::optional<GroupHead> GroupHead::parse(ByteView b) {
    outbox::Cursor c(b);
    const auto fmt = c.u8();
    if (!fmt || *fmt != record_format) return std::nullopt;
    const auto counter = c.u64();
    const auto next_row = c.u64();
    const auto rows = c.u32();
    const auto digest = c.arr32();
    const auto n_hi = c.u8();
    const auto n_lo = c.u8();
    if (!counter || !next_row || !rows || !digest || !n_hi || !n_lo) return std::nullopt;
    const std::size_t n = (std::size_t{*n_hi} << 8) | *n_lo;
    // An empty name, or one longer than `max_name_len`, is refused, which matches `valid_name`
    // when a group is created.
    if (n == 0 || n > max_name_len) return std::nullopt;
    const auto name = c.take(n);
    if (!name) return std::nullopt;
    const auto rest = c.take(b.size() - c.position());
    // Everything after the name must be exactly the own part of the session.
    if (!rest || rest->size() != group::GroupSession::own_part_len) return std::nullopt;
    GroupHead h;
    h.counter = *counter;
    h.next_row = *next_row;
    h.rows = *rows;
    h.digest = *digest;
    h.name.assign(name->begin(), name->end());
    h.session = SecretBytes(*rest);
    return h;
}

Result<Grp> load_group_head(const Keys& keys, const ChannelId& id, std::int64_t rowid, ByteView v) {
    const auto plain = open_record(keys, Kind::GroupHead, id, 0, v);
    if (!plain) return std::unexpected(Code::Damaged);
    auto head = GroupHead::parse(plain->bytes());
    if (!head || group_id_of(keys, head->name) != id) return std::unexpected(Code::Damaged);
    Grp g;
    g.id = id;
    g.head = std::move(*head);
    g.head_at = Placed{rowid, keys.mark(Kind::GroupHead, id, 0, v)};
    return g;
}

Result<void> load_group_row(const Keys& keys, Grp& g, std::int64_t kind, std::uint64_t row, std::int64_t rowid,
                            ByteView v) {
    // Row 0 belongs to the head. A row key at or past `next_row` was never handed out.
    if ((kind != static_cast<int>(Kind::GroupInbox) && kind != static_cast<int>(Kind::GroupHeld) &&
         kind != static_cast<int>(Kind::GroupSender)) ||
        row == 0 || row >= g.head.next_row)
        return std::unexpected(Code::Damaged);
    const Kind k = static_cast<Kind>(kind);
    auto plain = open_record(keys, k, g.id, row, v);
    // A second row with the same key is damage.
    if (!plain || g.marks.contains(row)) return std::unexpected(Code::Damaged);
    if (k == Kind::GroupInbox) {
        // 44 bytes is the fixed prefix of an inbox row: 32 for the sender, 4 for the epoch and 8
        // for the index.
        if (plain->size() < 32 + 4 + 8) return std::unexpected(Code::Damaged);
        g.inbox_rows.insert(row);
    } else if (k == Kind::GroupSender) {
        if (!whole_sender_part(plain->bytes())) return std::unexpected(Code::Damaged);
        group::PartyId sender{};
        std::copy_n(plain->bytes().begin(), 32, sender.begin());
        // The own id sits at bytes 33..65 of the own part.
        if (std::ranges::equal(sender, g.head.session.bytes().subspan(33, 32)) || g.sender_rows.contains(sender))
            return std::unexpected(Code::Damaged);
        g.sender_rows.emplace(sender, row);
        g.parts.emplace(sender, std::move(*plain));
    } else {
        auto meta = held_meta(plain->bytes());
        if (!meta) return std::unexpected(Code::Damaged);
        g.held.emplace(row, std::move(*meta));
    }
    g.marks.emplace(row, Placed{rowid, keys.mark(k, g.id, row, v)});
    return {};
}

Result<void> restore_group(Grp& g) {
    // The extra 4 bytes are for the part count.
    std::size_t size = g.head.session.size() + 4;
    for (const auto& [id, part] : g.parts) size += part.size();
    SecretBytes snap;
    snap.reserve(size);
    snap.append(g.head.session.bytes());
    snap.append(be(static_cast<std::uint32_t>(g.parts.size())));
    for (const auto& [id, part] : g.parts) snap.append(part.bytes());  // ascending sender id
    // The parts are emptied even when the restore fails.
    g.parts.clear();
    auto session = group::GroupSession::restore(snap.bytes());
    if (!session) return std::unexpected(Code::Damaged);
    g.session = std::move(*session);
    return {};
}

}  // namespace quenzel_core::store::internal
