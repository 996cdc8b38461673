// Sealed records of the store, and the plaintext forms of the structured
// ones. Layouts are drawn in docs/formats.md ("Store"); the short forms:
//
// Sealed record (the `v` column): nonce (12) | ChaCha20-Poly1305 ct || tag,
// under the record key, with associated data
//   "quenzel/store/v1" | kind (1) | channel (32) | row key (8) | version (4),
// version = `record_version`.
//
// Head plaintext (one per channel, kind Head, row key 0):
//   0    1   format, 1
//   1    8   counter: commits that changed the channel
//   9    32  root        41   32  local id        73   32  peer id
//   105  32  sending chain key                    137  8   sending index
//   145  8   next row key                         153  4   row count
//   157  32  row digest
//   189  2   N, name length (1..255)              191  N   name
//   191+N    rest: the receiving state (sendchain form)
//
// Store record (kind Root, channel all zero): format (1) | counter (8: the
// store's generation, one more with every commit) |
// head count (4: channel and group heads) | head digest (32: the identity's
// mark and every channel and group head's).
// Outbox row: seq (8) | delivered (1) | envelope. Prekey row: the private
// prekey form. Inbox row: the content. Identity: the 32-byte seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::store::internal {

enum class Kind : std::uint8_t {
    Verifier = 1, Root = 2, Identity = 3, Head = 4, Outbox = 5, Prekey = 6, Inbox = 7,
    GroupHead = 8, GroupInbox = 9, GroupHeld = 10, GroupSender = 11,  // a group's rows (internal/group_state.hpp)
};

inline constexpr std::size_t nonce_len = 12;
inline constexpr std::size_t sealed_overhead = nonce_len + 16;
inline constexpr std::size_t head_fixed_len = 191;
inline constexpr std::size_t root_len = 45;
inline constexpr std::uint8_t record_format = 1;
/// The records' version in their associated data: 1, the schema that
/// introduced them. Schema 2 changed only the tables, so its records are
/// schema 1's, carried over by the migration unchanged.
inline constexpr std::uint32_t record_version = 1;

using ChannelId = ByteArray<32>;
inline constexpr ChannelId store_channel{};  // all zero: the store's own records

// Where a row is and what its record's mark is.
struct Placed {
    std::int64_t rowid = 0;  // learned at load or insert; an address, never trusted
    ByteArray<32> mark{};
};

/// The keys derived from the storage key:
///   seal   = HMAC(K, "quenzel/store/v1/seal")    record sealing
///   name   = HMAC(K, "quenzel/store/v1/name")    channel id = HMAC(name, channel name)
///   digest = HMAC(K, "quenzel/store/v1/digest")  row marks
struct Keys {
    SecretArray<32> seal;
    SecretArray<32> name;
    SecretArray<32> digest;
    [[nodiscard]] static Keys derive(std::span<const std::uint8_t, 32> storage_key);
    [[nodiscard]] ChannelId channel_id(std::string_view name) const;
    /// The mark of a sealed row: HMAC(digest, kind | channel | row key |
    /// nonce | tag). A set of rows is committed to by the XOR of their
    /// marks and their count.
    [[nodiscard]] ByteArray<32> mark(Kind k, const ChannelId& ch, std::uint64_t row, ByteView sealed) const;
};

/// Seals `plain` as record (kind, ch, row) with a fresh random nonce.
[[nodiscard]] Bytes seal_record(const Keys& keys, Kind k, const ChannelId& ch, std::uint64_t row, ByteView plain);
/// Opens a sealed record; nothing unless it authenticates as (kind, ch, row).
[[nodiscard]] std::optional<SecretBytes> open_record(const Keys& keys, Kind k, const ChannelId& ch, std::uint64_t row,
                                                     ByteView sealed);

void xor_into(ByteArray<32>& acc, const ByteArray<32>& m) noexcept;

struct Head {
    std::uint64_t counter = 0;
    SecretArray<32> root;
    ByteArray<32> local_id{};
    ByteArray<32> peer_id{};
    SecretArray<32> tx_ck;
    std::uint64_t tx_index = 0;
    std::uint64_t next_row = 1;
    std::uint32_t rows = 0;
    ByteArray<32> digest{};
    std::string name;
    SecretBytes receiving_state;

    [[nodiscard]] SecretBytes to_bytes() const;
    /// Exactly one head: format 1, a name of 1..255 bytes, a non-empty rest
    /// (the receiving state itself is checked where it is imported).
    [[nodiscard]] static std::optional<Head> parse(ByteView b);
};

struct RootRecord {
    std::uint64_t counter = 0;
    std::uint32_t heads = 0;
    ByteArray<32> digest{};
    [[nodiscard]] Bytes to_bytes() const;
    [[nodiscard]] static std::optional<RootRecord> parse(ByteView b);
};

struct OutboxRow {
    std::uint64_t seq = 0;
    bool delivered = false;
    Bytes envelope;
    /// The row's plaintext. Nothing in it is secret (the envelope is
    /// ciphertext), so it is a plain buffer, written once.
    [[nodiscard]] static Bytes encode(std::uint64_t seq, bool delivered, ByteView envelope);
    /// seq, a delivered byte of 0 or 1, and an envelope of 8..65,536 bytes.
    [[nodiscard]] static std::optional<OutboxRow> parse(ByteView b);
};

}  // namespace quenzel_core::store::internal
