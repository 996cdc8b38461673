#include "quenzel_core/offline.hpp"

#include <algorithm>
#include <string_view>

#include "internal/endian.hpp"
#include "internal/hmac.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/pad.hpp"

namespace quenzel_core::offline {

namespace {

constexpr std::string_view label_env = "quenzel/v1/mbx/env";
constexpr std::string_view label_env_nonce = "quenzel/v1/env-nonce";
static_assert(label_env.size() == 18 && label_env_nonce.size() == 20);

ByteView as_bytes(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string to_string(const OfflineError& e) {
    switch (e.kind()) {
        case OfflineError::Kind::Malformed: return "Malformed";
        case OfflineError::Kind::UnknownPrekey: return "UnknownPrekey";
        case OfflineError::Kind::Chain: return "Chain(" + std::string(sendchain::to_string(e.chain_error())) + ")";
    }
    return "Unknown";
}

SecretArray<32> mac(Id32 root, ByteView ctx, Id32 id, ByteView tail) { return crypto::hmac_sha256(root, {ctx, id, tail}); }

SecretArray<32> envelope_key(Id32 root, Id32 sender_id) { return mac(root, as_bytes(label_env), sender_id, {}); }

ByteArray<12> nonce12(Id32 key, ByteView label, ByteView tail) {
    const SecretArray<32> full = crypto::hmac_sha256(key, {label, tail});
    ByteArray<12> n{};
    std::copy_n(full.bytes().begin(), n.size(), n.begin());
    return n;
}

ByteArray<12> env_nonce(Id32 env_key, std::uint64_t seq) {
    const auto s = internal::be_bytes<std::uint64_t>(seq);
    return nonce12(env_key, as_bytes(label_env_nonce), s);
}

// ---- SenderOffline ----

SenderOffline::SenderOffline(Id32 root, Id32 sender_id)
    : chain_(sendchain::SendChain::from_root(root, sender_id)), env_key_(envelope_key(root, sender_id)) {}

SenderOffline SenderOffline::from_state(Id32 root, Id32 sender_id, ByteArray<32> ck, std::uint64_t index) {
    SenderOffline s(sendchain::SendChain::from_state(ck, index), envelope_key(root, sender_id));
    wipe(ck);
    return s;
}

std::optional<Bytes> SenderOffline::compose(ByteView content) { return compose_impl(content, nullptr); }

std::optional<Bytes> SenderOffline::compose(ByteView content, const prekey::PrekeyBundle& bundle) {
    return compose_impl(content, &bundle);
}

std::optional<Bytes> SenderOffline::compose_impl(ByteView content, const prekey::PrekeyBundle* bundle) {
    // Refusals come first, so that a refused compose changes nothing: an
    // envelope the recipient would refuse for its length must not consume a
    // chain index (or a re-seed), and neither may an exhausted chain.
    if (envelope_size(content.size(), bundle != nullptr) > max_envelope || chain_.exhausted()) return std::nullopt;

    Bytes body;
    body.reserve(1 + (bundle ? prekey::mix_header_len : 0) + sendchain::header_len + content.size() + crypto::tag_len);
    body.push_back(flag_plain);
    if (bundle != nullptr) {
        auto mixed = prekey::sender_mix(*bundle);
        if (!mixed) return std::nullopt;  // nothing drawn, nothing changed
        chain_.pcs_mix_in(mixed->ss.bytes(), mixed->header.bundle_id);
        body[0] = flag_mixed;
        const Bytes hdr = mixed->header.to_bytes();
        internal::append(body, hdr);
    }

    const std::uint64_t seq = chain_.next_index();
    const auto message = chain_.seal_next(content);  // present: exhaustion was ruled out above
    if (!message) return std::nullopt;
    internal::append(body, *message);

    const Bytes frame = *pad::pad(body);  // present: the body is at most max_envelope bytes
    const auto seq_be = internal::be_bytes<std::uint64_t>(seq);
    const auto nonce = env_nonce(env_key_.bytes(), seq);
    Bytes envelope;
    envelope.reserve(seq_len + frame.size() + crypto::tag_len);
    envelope.resize(seq_len);
    std::copy(seq_be.begin(), seq_be.end(), envelope.begin());
    crypto::seal_append(env_key_.bytes(), nonce, seq_be, frame, envelope);
    return envelope;
}

// ---- RecipientOffline ----

RecipientOffline::RecipientOffline(Id32 root, Id32 sender_id)
    : chain_(sendchain::RecvChain::from_root(root, sender_id)), env_key_(envelope_key(root, sender_id)) {}

RecipientOffline RecipientOffline::from_state(Id32 root, Id32 sender_id, ByteArray<32> ck, std::uint64_t next_index) {
    RecipientOffline r(sendchain::RecvChain::from_state(ck, next_index), envelope_key(root, sender_id));
    wipe(ck);
    return r;
}

std::expected<Bytes, OfflineError> RecipientOffline::ingest(ByteView envelope) {
    if (envelope.size() < min_envelope || envelope.size() > max_envelope) return std::unexpected(OfflineError::Malformed());
    const auto seq_be = envelope.first<seq_len>();
    const std::uint64_t seq = internal::load_be<std::uint64_t>(seq_be);
    const auto nonce = env_nonce(env_key_.bytes(), seq);
    const auto frame = crypto::open(env_key_.bytes(), nonce, seq_be, envelope.subspan(seq_len));
    if (!frame) return std::unexpected(OfflineError::Malformed());
    const auto body = pad::unpad(*frame);
    if (!body || body->empty()) return std::unexpected(OfflineError::Malformed());

    const std::uint8_t flag = (*body)[0];
    if (flag == flag_plain) {
        auto plain = chain_.open(body->subspan(1));
        if (!plain) return std::unexpected(OfflineError::Chain(plain.error()));
        return std::move(*plain);
    }
    if (flag != flag_mixed || body->size() < 1 + prekey::mix_header_len) return std::unexpected(OfflineError::Malformed());

    const auto hdr = prekey::MixHeader::from_bytes(body->subspan(1, prekey::mix_header_len));
    if (!hdr) return std::unexpected(OfflineError::Malformed());
    const auto it = prekeys_.find(hdr->bundle_id);
    if (it == prekeys_.end()) return std::unexpected(OfflineError::UnknownPrekey());
    // A sender mixes in at its current index, which the recipient has not
    // passed yet. A mixed message below next_index is therefore never
    // genuine; were it opened with a stored skipped key (the mix does not
    // touch those), the re-seeded copy would replace a chain it does not
    // extend, the prekey would be spent and every later envelope would fail.
    // Refused before the mix, the chain copy or any change to the store.
    const ByteView message = body->subspan(1 + prekey::mix_header_len);
    if (const auto parsed = sendchain::RecvChain::parse(message); parsed && parsed->index < chain_.next_index())
        return std::unexpected(OfflineError::Chain(AsyncError::Replay));
    const auto ss = prekey::receiver_mix(it->second, *hdr);
    if (!ss) return std::unexpected(OfflineError::Malformed());

    // Trial decryption on a re-seeded copy; the chain and the store change
    // only if the message opens.
    sendchain::RecvChain trial = chain_.clone();
    trial.pcs_mix_in(ss->bytes(), hdr->bundle_id);
    auto plain = trial.open(message);
    if (!plain) return std::unexpected(OfflineError::Chain(plain.error()));
    chain_ = std::move(trial);
    prekeys_.erase(it);
    return std::move(*plain);
}

void RecipientOffline::prune_prekeys(std::uint64_t now) {
    std::erase_if(prekeys_, [now](const auto& kv) { return kv.second.expiry <= now; });
}

std::vector<SecretBytes> RecipientOffline::export_prekeys() const {
    std::vector<SecretBytes> out;
    out.reserve(prekeys_.size());
    for (const auto& [id, p] : prekeys_) out.push_back(p.to_bytes());
    return out;
}

void RecipientOffline::import_prekeys(std::span<const ByteView> records) {
    for (ByteView r : records)
        if (auto p = prekey::OneTimePrekey::from_bytes(r)) store_prekey(std::move(*p));
}

void RecipientOffline::import_prekeys(const std::vector<SecretBytes>& records) {
    for (const SecretBytes& r : records)
        if (auto p = prekey::OneTimePrekey::from_bytes(r.bytes())) store_prekey(std::move(*p));
}

void RecipientOffline::store_prekey(prekey::OneTimePrekey p) {
    const prekey::PrekeyId id = p.id;
    prekeys_.insert_or_assign(id, std::move(p));
}

}  // namespace quenzel_core::offline
