// Offline envelopes: one direction of asynchronous messaging.
//
// A `SenderOffline` and a `RecipientOffline` built from the same root and
// sender identifier derive the same chain start and the same envelope key.
// An envelope wraps one chain message so that a recipient can ingest it at
// any later time, in any order within the chain's window.
//
// Envelope (integers big-endian):
//   0   8     seq          index of the enclosed chain message; also the
//                          nonce input and the associated data
//   8   rest  ChaCha20-Poly1305(padded frame) || tag, under the envelope key
//             with nonce env_nonce(env_key, seq)
// Padded frame: pad() of the envelope body (4-byte length, body, zero fill
// to a multiple of 256 bytes). Envelope body:
//   0   1     flag: 0 = no mix header, 1 = a mix header follows
//   1   1136  mix header wire form (only with flag 1)
//   ..  rest  chain message, to the end of the body
//
// Derivations (HMAC-SHA-256, inputs concatenated without separators):
//   envelope_key(root, sender_id) = HMAC(root, "quenzel/v1/mbx/env" || sender_id)
//   env_nonce(env_key, seq)       = HMAC(env_key, "quenzel/v1/env-nonce" || seq_be8)[0..12)
//
// Envelopes are at most `max_envelope` bytes: the recipient refuses longer
// ones before any cryptographic work, and the sender never composes them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/secret.hpp"
#include "quenzel_core/sendchain.hpp"

namespace quenzel_core::offline {

using sendchain::AsyncError;
using sendchain::ChainState;
using Id32 = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t seq_len = 8;
inline constexpr std::size_t min_envelope = seq_len;
inline constexpr std::size_t max_envelope = 65536;
inline constexpr std::uint8_t flag_plain = 0;
inline constexpr std::uint8_t flag_mixed = 1;

/// Why an envelope was refused.
class OfflineError {
public:
    enum class Kind : std::uint8_t { Malformed, UnknownPrekey, Chain };

    /// Cannot be taken apart or authenticated: length, outer decryption,
    /// padded frame, empty body, flag, mix header, mix computation.
    [[nodiscard]] static constexpr OfflineError Malformed() noexcept { return OfflineError(Kind::Malformed, {}); }
    /// The mix header names a bundle the recipient holds no prekey for.
    [[nodiscard]] static constexpr OfflineError UnknownPrekey() noexcept { return OfflineError(Kind::UnknownPrekey, {}); }
    /// The receiving chain refused the enclosed chain message.
    [[nodiscard]] static constexpr OfflineError Chain(AsyncError e) noexcept { return OfflineError(Kind::Chain, e); }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    /// The chain's error; meaningful only for Kind::Chain.
    [[nodiscard]] constexpr AsyncError chain_error() const noexcept { return chain_; }
    friend constexpr bool operator==(const OfflineError&, const OfflineError&) = default;

private:
    constexpr OfflineError(Kind k, AsyncError e) noexcept : kind_(k), chain_(e) {}
    Kind kind_;
    AsyncError chain_ = AsyncError::Malformed;
};

/// "Malformed", "UnknownPrekey", or "Chain(" + the chain error + ")".
[[nodiscard]] std::string to_string(const OfflineError& e);

// Key and nonce derivations of the envelope layer; pure, cannot fail.

/// HMAC-SHA-256(root, ctx || id || tail).
[[nodiscard]] SecretArray<32> mac(Id32 root, ByteView ctx, Id32 id, ByteView tail);
/// The envelope key of one direction: mac(root, "quenzel/v1/mbx/env", sender_id, {}).
[[nodiscard]] SecretArray<32> envelope_key(Id32 root, Id32 sender_id);
/// First 12 bytes of HMAC-SHA-256(key, label || tail).
[[nodiscard]] ByteArray<12> nonce12(Id32 key, ByteView label, ByteView tail);
/// The nonce of envelope `seq`: nonce12(env_key, "quenzel/v1/env-nonce", seq as 8 bytes BE).
[[nodiscard]] ByteArray<12> env_nonce(Id32 env_key, std::uint64_t seq);

/// Length of the envelope `compose` makes for content of `n` bytes.
[[nodiscard]] constexpr std::size_t envelope_size(std::size_t n, bool mixed) noexcept {
    const std::size_t body = 1 + (mixed ? prekey::mix_header_len : 0) + sendchain::header_len + n + 16;
    return seq_len + (4 + body + 255) / 256 * 256 + 16;
}

/// The sending end of one direction: a sending chain and the envelope key.
/// Move-only; keys are wiped on release.
class SenderOffline {
public:
    /// A sender at index 0.
    SenderOffline(Id32 root, Id32 sender_id);
    /// A sender resumed from a saved `state()` (the copy passed in is wiped).
    /// Resuming from anything but the latest state composes envelopes again
    /// at seq values already used, reusing their nonces and message keys.
    [[nodiscard]] static SenderOffline from_state(Id32 root, Id32 sender_id, ByteArray<32> ck, std::uint64_t index);

    SenderOffline(SenderOffline&&) noexcept = default;
    SenderOffline& operator=(SenderOffline&&) noexcept = default;

    /// (chain key, index of the next message): a plain copy of the key that
    /// the caller must protect and wipe.
    [[nodiscard]] ChainState state() const { return chain_.state(); }
    /// The same, with the key copied only into wiped storage.
    [[nodiscard]] sendchain::SecretChainState secret_state() const { return chain_.secret_state(); }
    /// The seq of the next envelope `compose` makes (no key is copied).
    [[nodiscard]] std::uint64_t next_index() const noexcept { return chain_.next_index(); }

    /// Composes an envelope. With a bundle, the chain is first re-seeded
    /// with the hybrid secret and the mix header travels in the envelope.
    /// Nothing, with the sender unchanged, when the envelope would be longer
    /// than `max_envelope`, when the bundle's kem_ek is not 1184 bytes, or
    /// when the chain is exhausted. Neither the bundle's signature nor its
    /// expiry is examined here: verify bundles before using them.
    [[nodiscard]] std::optional<Bytes> compose(ByteView content);
    [[nodiscard]] std::optional<Bytes> compose(ByteView content, const prekey::PrekeyBundle& bundle);

private:
    SenderOffline(sendchain::SendChain chain, SecretArray<32> env_key) noexcept
        : chain_(std::move(chain)), env_key_(std::move(env_key)) {}
    std::optional<Bytes> compose_impl(ByteView content, const prekey::PrekeyBundle* bundle);
    sendchain::SendChain chain_;
    SecretArray<32> env_key_;
};

/// The receiving end of one direction: a receiving chain, the envelope key
/// and the store of the recipient's one-time prekeys (ordered by id).
/// Move-only; keys are wiped on release.
class RecipientOffline {
public:
    /// A recipient for envelopes sent under `sender_id`, at index 0, with an
    /// empty prekey store.
    RecipientOffline(Id32 root, Id32 sender_id);
    /// A recipient at `next_index`, with no skipped keys and no prekeys (the
    /// copy of the key passed in is wiped). Envelopes below `next_index` are
    /// then refused as Chain(Replay), even those never opened.
    [[nodiscard]] static RecipientOffline from_state(Id32 root, Id32 sender_id, ByteArray<32> ck, std::uint64_t next_index);

    RecipientOffline(RecipientOffline&&) noexcept = default;
    RecipientOffline& operator=(RecipientOffline&&) noexcept = default;

    /// A recipient at a saved `receiving_state()` (skipped keys included),
    /// with no prekeys. Nothing unless `RecvChain::import_state` accepts it.
    [[nodiscard]] static std::optional<RecipientOffline> from_receiving_state(Id32 root, Id32 sender_id, ByteView state);

    /// (chain key, next expected index): a plain copy of the key that the
    /// caller must protect and wipe. Skipped keys are not part of it.
    [[nodiscard]] ChainState state() const { return chain_.state(); }
    /// The same, with the key copied only into wiped storage.
    [[nodiscard]] sendchain::SecretChainState secret_state() const { return chain_.secret_state(); }
    /// The whole receiving chain, skipped keys included, in the receiving
    /// state form of `sendchain` (wiped on release). Prekeys are not in it.
    [[nodiscard]] SecretBytes receiving_state() const { return chain_.export_state(); }
    /// The next expected index, without copying the chain key.
    [[nodiscard]] std::uint64_t next_index() const noexcept { return chain_.next_index(); }
    /// Number of stored skipped message keys.
    [[nodiscard]] std::size_t skipped_count() const noexcept { return chain_.skipped_count(); }

    /// Ingests an envelope. Checks in order: length (8 to 65,536 bytes),
    /// outer decryption, padded frame, non-empty body, flag, mix header,
    /// prekey lookup, then (mixed only) an enclosed chain message whose index
    /// is below the chain's next index is Chain(Replay), mix, chain. Nothing
    /// changes unless the enclosed chain message authenticates; a mixed
    /// envelope then also consumes its prekey.
    [[nodiscard]] std::expected<Bytes, OfflineError> ingest(ByteView envelope);

    /// Removes every prekey whose expiry is at or before `now`.
    void prune_prekeys(std::uint64_t now);
    /// Private forms of all stored prekeys, ascending identifier order.
    [[nodiscard]] std::vector<SecretBytes> export_prekeys() const;
    /// The private form of the prekey stored under `id`, if any.
    [[nodiscard]] std::optional<SecretBytes> export_prekey(const prekey::PrekeyId& id) const;
    /// Identifiers of all stored prekeys, ascending.
    [[nodiscard]] std::vector<prekey::PrekeyId> prekey_ids() const;
    /// Stores every record that parses as a private prekey, replacing one
    /// stored under the same identifier; others are skipped silently.
    void import_prekeys(std::span<const ByteView> records);
    void import_prekeys(const std::vector<SecretBytes>& records);
    /// Stores one prekey (replacing one under the same identifier).
    void store_prekey(prekey::OneTimePrekey p);
    /// Number of stored prekeys.
    [[nodiscard]] std::size_t prekey_count() const noexcept { return prekeys_.size(); }
    /// Whether a prekey is stored under `id`.
    [[nodiscard]] bool has_prekey(const prekey::PrekeyId& id) const { return prekeys_.contains(id); }

private:
    RecipientOffline(sendchain::RecvChain chain, SecretArray<32> env_key) noexcept
        : chain_(std::move(chain)), env_key_(std::move(env_key)) {}
    sendchain::RecvChain chain_;
    std::map<prekey::PrekeyId, prekey::OneTimePrekey> prekeys_;
    SecretArray<32> env_key_;
};

}  // namespace quenzel_core::offline
