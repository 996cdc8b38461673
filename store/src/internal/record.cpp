/*
 * Seals and opens the store's records and lays out the plaintexts they carry. The storage key
 * yields three subkeys by HMAC: one for sealing, one for names, one for marks. Each record is
 * sealed with a fresh nonce, under associated data that binds its kind, channel id, row key and
 * record version. Marks are HMACs over a sealed row's nonce and tag, and XOR folds them into
 * digests. Heads, the root record and outbox rows are written big-endian, and their parsers return
 * none on short or malformed input.
 */
#include "internal/record.hpp"

#include <algorithm>
#include <string_view>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/store.hpp"

namespace quenzel_core::store::internal {

namespace {

ByteView text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Sixteen bytes, the 16 at the front of the associated data's size.
constexpr std::string_view label_ad = "quenzel/store/v1";

template <class T>
ByteArray<sizeof(T)> be(T v) noexcept {
    ByteArray<sizeof(T)> a{};
    for (std::size_t i = 0; i < sizeof(T); ++i) a[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    return a;
}

// Sixty-one bytes: label 16, kind 1, channel id 32, row key 8, record version 4. A record copied
// to another row, channel or kind therefore fails to open.
ByteArray<16 + 1 + 32 + 8 + 4> associated(Kind k, const ChannelId& ch, std::uint64_t row) noexcept {
    ByteArray<61> ad{};
    auto it = std::copy(label_ad.begin(), label_ad.end(), ad.begin());
    *it++ = static_cast<std::uint8_t>(k);
    it = std::copy(ch.begin(), ch.end(), it);
    const auto r = be<std::uint64_t>(row);
    it = std::copy(r.begin(), r.end(), it);
    const auto v = be<std::uint32_t>(record_version);
    std::copy(v.begin(), v.end(), it);
    return ad;
}

}  // namespace

// The three labels differ, so the sealing, name and digest keys are independent of one another.
Keys Keys::derive(std::span<const std::uint8_t, 32> k) {
    return Keys{crypto::hmac_sha256(k, {text("quenzel/store/v1/seal")}), crypto::hmac_sha256(k, {text("quenzel/store/v1/name")}),
                crypto::hmac_sha256(k, {text("quenzel/store/v1/digest")})};
}

ChannelId Keys::channel_id(std::string_view n) const { return crypto::hmac_sha256(name.bytes(), {text(n)}).expose_copy(); }

// A mark covers the nonce and tag, and each sealing draws a new random nonce, so rewriting a row
// changes its mark even when the plaintext is unchanged.
ByteArray<32> Keys::mark(Kind k, const ChannelId& ch, std::uint64_t row, ByteView sealed) const {
    const std::uint8_t kind = static_cast<std::uint8_t>(k);
    const auto r = be<std::uint64_t>(row);
    // nonce and tag: what makes this sealing of the row unique
    const ByteView nonce = sealed.first(std::min(sealed.size(), nonce_len));
    // Input shorter than the overhead gives an empty tag and a truncated nonce instead of a read
    // past the end.
    const ByteView tag = sealed.size() >= sealed_overhead ? sealed.last(16) : ByteView{};
    return crypto::hmac_sha256(digest.bytes(), {ByteView(&kind, 1), ch, r, nonce, tag}).expose_copy();
}

// Output is the nonce followed by what seal_append adds, so sealed_overhead plus the plaintext
// length.
Bytes seal_record(const Keys& keys, Kind k, const ChannelId& ch, std::uint64_t row, ByteView plain) {
    const auto nonce = crypto::random_array<nonce_len>();
    const auto ad = associated(k, ch, row);
    Bytes out;
    out.reserve(sealed_overhead + plain.size());
    out.assign(nonce.begin(), nonce.end());
    crypto::seal_append(keys.seal.bytes(), nonce, ad, plain, out);
    return out;
}

std::optional<SecretBytes> open_record(const Keys& keys, Kind k, const ChannelId& ch, std::uint64_t row, ByteView sealed) {
    // Input shorter than the overhead cannot hold a nonce and tag; the plaintext buffer is the
    // remainder's size.
    if (sealed.size() < sealed_overhead) return std::nullopt;
    const auto ad = associated(k, ch, row);
    SecretBytes out(sealed.size() - sealed_overhead);
    if (!crypto::open_into(keys.seal.bytes(), sealed.first<nonce_len>(), ad, sealed.subspan(nonce_len), out.mutable_bytes()))
        return std::nullopt;
    return out;
}

// XOR is order-free and undoes itself: folding a row's mark in on write and again on delete keeps
// a digest current without rereading the other rows.
void xor_into(ByteArray<32>& acc, const ByteArray<32>& m) noexcept {
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= m[i];
}

// ---- Head ----

SecretBytes Head::to_bytes() const {
    // Sized once and filled in place (g++ 12 reports false overflows for
    // appends to a freshly reserved vector).
    SecretBytes out(head_fixed_len + name.size() + receiving_state.size());
    // Fields are written in exactly the order Head::parse reads them.
    auto at = out.mutable_bytes().begin();
    const auto put = [&at](ByteView b) { at = std::copy(b.begin(), b.end(), at); };
    const std::uint8_t fmt = record_format;
    put(ByteView(&fmt, 1));
    put(be(counter));
    put(root.bytes());
    put(local_id);
    put(peer_id);
    put(tx_ck.bytes());
    put(be(tx_index));
    put(be(next_row));
    put(be(rows));
    put(digest);
    // Two-byte length; parse refuses 0 and anything above max_name_len.
    put(be(static_cast<std::uint16_t>(name.size())));
    put(text(name));
    put(receiving_state.bytes());
    return out;
}

std::optional<Head> Head::parse(ByteView b) {
    outbox::Cursor c(b);
    const auto fmt = c.u8();
    if (!fmt || *fmt != record_format) return std::nullopt;
    Head h;
    const auto counter = c.u64();
    const auto root = c.take(32);
    const auto local = c.arr32();
    const auto peer = c.arr32();
    const auto ck = c.take(32);
    const auto tx_index = c.u64();
    const auto next_row = c.u64();
    const auto rows = c.u32();
    const auto digest = c.arr32();
    const auto n_hi = c.u8();
    const auto n_lo = c.u8();
    if (!counter || !root || !local || !peer || !ck || !tx_index || !next_row || !rows || !digest || !n_hi || !n_lo)
        return std::nullopt;
    // For example, n_hi 1 and n_lo 2 give 258.
    const std::size_t n = (std::size_t{*n_hi} << 8) | *n_lo;
    if (n == 0 || n > max_name_len) return std::nullopt;
    const auto name = c.take(n);
    if (!name) return std::nullopt;
    // Everything after the name becomes the receiving state, and it must not be empty.
    const auto rest = c.take(b.size() - c.position());
    if (!rest || rest->empty()) return std::nullopt;
    h.counter = *counter;
    h.root = SecretArray<32>(root->first<32>());
    h.local_id = *local;
    h.peer_id = *peer;
    h.tx_ck = SecretArray<32>(ck->first<32>());
    h.tx_index = *tx_index;
    h.next_row = *next_row;
    h.rows = *rows;
    h.digest = *digest;
    h.name.assign(name->begin(), name->end());
    h.receiving_state = SecretBytes(*rest);
    return h;
}

// ---- RootRecord ----

Bytes RootRecord::to_bytes() const {
    // Written into a fixed array: g++ 12 reports false overflows for
    // insert into a short vector.
    ByteArray<root_len> out{};
    // Layout: format 1 byte, counter 8, heads 4, digest 32.
    out[0] = record_format;
    const auto c = be(counter);
    const auto h = be(heads);
    auto it = std::copy(c.begin(), c.end(), out.begin() + 1);
    it = std::copy(h.begin(), h.end(), it);
    std::copy(digest.begin(), digest.end(), it);
    return Bytes(out.begin(), out.end());
}

std::optional<RootRecord> RootRecord::parse(ByteView b) {
    outbox::Cursor c(b);
    const auto fmt = c.u8();
    const auto counter = c.u64();
    const auto heads = c.u32();
    const auto digest = c.arr32();
    // at_end refuses any trailing bytes, so the record must be exactly this length.
    if (!fmt || *fmt != record_format || !counter || !heads || !digest || !c.at_end()) return std::nullopt;
    return RootRecord{*counter, *heads, *digest};
}

// ---- OutboxRow ----

Bytes OutboxRow::encode(std::uint64_t seq, bool delivered, ByteView envelope) {
    // The 9 is the 8-byte sequence number and the 1-byte delivered flag.
    Bytes out(9 + envelope.size());
    const auto s = be(seq);
    auto at = std::copy(s.begin(), s.end(), out.begin());
    *at++ = delivered ? 1 : 0;
    std::copy(envelope.begin(), envelope.end(), at);
    return out;
}

std::optional<OutboxRow> OutboxRow::parse(ByteView b) {
    outbox::Cursor c(b);
    const auto seq = c.u64();
    const auto delivered = c.u8();
    // Only 0 and 1 are accepted as the flag.
    if (!seq || !delivered || *delivered > 1) return std::nullopt;
    const std::size_t n = b.size() - c.position();
    // The envelope is all that remains after the flag. n is that remainder, so the take below
    // cannot fail once the bounds pass.
    if (n < offline::min_envelope || n > outbox::max_blob) return std::nullopt;
    const auto env = c.take(n);
    return OutboxRow{*seq, *delivered == 1, Bytes(env->begin(), env->end())};
}

}  // namespace quenzel_core::store::internal
