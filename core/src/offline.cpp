#include "quenzel_core/offline.hpp"

#include <algorithm>
#include <cstring>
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
    const bool mixed = bundle != nullptr;
    if (envelope_size(content.size(), mixed) > max_envelope || chain_.exhausted()) return std::nullopt;

    std::optional<prekey::SenderMix> mix;
    if (mixed) {
        mix = prekey::sender_mix(*bundle);
        if (!mix) return std::nullopt;  // nothing drawn, nothing changed
    }

    // The envelope is built in its own buffer: the chain message is sealed
    // straight into the body, the frame's length field written in front of
    // it, and the frame then sealed in place. The buffer starts zeroed, so
    // the frame's fill is already there.
    const std::size_t head = 1 + (mixed ? prekey::mix_header_len : 0);
    const std::size_t msg_len = sendchain::message_size(content.size());
    const std::size_t body_len = head + msg_len;
    const std::size_t frame_len = pad::padded_size(body_len);
    Bytes envelope(seq_len + frame_len + crypto::tag_len);
    const std::span<std::uint8_t> frame = std::span(envelope).subspan(seq_len, frame_len);
    static_assert(pad::length_field == 4 && max_envelope < (std::uint64_t{1} << 32));
    internal::store_be<std::uint32_t>(frame.first<pad::length_field>(), static_cast<std::uint32_t>(body_len));
    const std::span<std::uint8_t> body = frame.subspan(pad::length_field, body_len);
    body[0] = mixed ? flag_mixed : flag_plain;
    if (mix) {
        chain_.pcs_mix_in(mix->ss.bytes(), mix->header.bundle_id);
        const Bytes hdr = mix->header.to_bytes();
        std::copy(hdr.begin(), hdr.end(), body.begin() + 1);
    }

    const std::uint64_t seq = chain_.next_index();
    // Succeeds: exhaustion was ruled out above.
    if (!chain_.seal_next_into(content, body.subspan(head))) return std::nullopt;

    const auto seq_be = internal::be_bytes<std::uint64_t>(seq);
    std::copy(seq_be.begin(), seq_be.end(), envelope.begin());
    const auto nonce = env_nonce(env_key_.bytes(), seq);
    crypto::seal_into(env_key_.bytes(), nonce, seq_be, frame, std::span(envelope).subspan(seq_len));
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

std::optional<RecipientOffline> RecipientOffline::from_receiving_state(Id32 root, Id32 sender_id, ByteView state) {
    auto chain = sendchain::RecvChain::import_state(state);
    if (!chain) return std::nullopt;
    return RecipientOffline(std::move(*chain), envelope_key(root, sender_id));
}

std::expected<Bytes, OfflineError> RecipientOffline::ingest(ByteView envelope) {
    if (envelope.size() < min_envelope || envelope.size() > max_envelope) return std::unexpected(OfflineError::Malformed());
    const auto seq_be = envelope.first<seq_len>();
    const ByteView sealed = envelope.subspan(seq_len);
    if (sealed.size() < crypto::tag_len) return std::unexpected(OfflineError::Malformed());

    // One buffer holds the frame and, once the chain message opens in place
    // inside it, the content, which is then moved to its front: the buffer
    // is the result. It holds nothing secret until that open succeeds.
    Bytes buf(sealed.size() - crypto::tag_len);
    const std::uint64_t seq = internal::load_be<std::uint64_t>(seq_be);
    const auto nonce = env_nonce(env_key_.bytes(), seq);
    if (!crypto::open_into(env_key_.bytes(), nonce, seq_be, sealed, buf)) return std::unexpected(OfflineError::Malformed());
    const auto content = pad::unpad(buf);
    if (!content || content->empty()) return std::unexpected(OfflineError::Malformed());
    const std::span<std::uint8_t> body = std::span(buf).subspan(pad::length_field, content->size());

    // The content, opened in place at `plain`, becomes the whole buffer.
    const auto take = [&buf](std::span<std::uint8_t> plain) {
        const std::size_t n = plain.size();
        std::memmove(buf.data(), plain.data(), n);
        wipe(std::span(buf).subspan(n));  // the tail may hold a part of the content
        buf.resize(n);
        return std::move(buf);
    };

    const std::uint8_t flag = body[0];
    if (flag == flag_plain) {
        const auto plain = chain_.open_in_place(body.subspan(1));
        if (!plain) return std::unexpected(OfflineError::Chain(plain.error()));
        return take(*plain);
    }
    if (flag != flag_mixed || body.size() < 1 + prekey::mix_header_len) return std::unexpected(OfflineError::Malformed());

    const auto hdr = prekey::MixHeader::from_bytes(body.subspan(1, prekey::mix_header_len));
    if (!hdr) return std::unexpected(OfflineError::Malformed());
    const auto it = prekeys_.find(hdr->bundle_id);
    if (it == prekeys_.end()) return std::unexpected(OfflineError::UnknownPrekey());
    // A sender mixes in at its current index, which the recipient has not
    // passed yet. A mixed message below next_index is therefore never
    // genuine; were it opened with a stored skipped key (the mix does not
    // touch those), the re-seeded copy would replace a chain it does not
    // extend, the prekey would be spent and every later envelope would fail.
    // Refused before the mix, the chain copy or any change to the store.
    const std::span<std::uint8_t> message = body.subspan(1 + prekey::mix_header_len);
    if (const auto parsed = sendchain::RecvChain::parse(message); parsed && parsed->index < chain_.next_index())
        return std::unexpected(OfflineError::Chain(AsyncError::Replay));
    const auto ss = prekey::receiver_mix(it->second, *hdr);
    if (!ss) return std::unexpected(OfflineError::Malformed());

    // Trial decryption on a re-seeded copy; the chain and the store change
    // only if the message opens.
    sendchain::RecvChain trial = chain_.clone();
    trial.pcs_mix_in(ss->bytes(), hdr->bundle_id);
    const auto plain = trial.open_in_place(message);
    if (!plain) return std::unexpected(OfflineError::Chain(plain.error()));
    chain_ = std::move(trial);
    prekeys_.erase(it);
    return take(*plain);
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

std::optional<SecretBytes> RecipientOffline::export_prekey(const prekey::PrekeyId& id) const {
    const auto it = prekeys_.find(id);
    if (it == prekeys_.end()) return std::nullopt;
    return it->second.to_bytes();
}

std::vector<prekey::PrekeyId> RecipientOffline::prekey_ids() const {
    std::vector<prekey::PrekeyId> out;
    out.reserve(prekeys_.size());
    for (const auto& kv : prekeys_) out.push_back(kv.first);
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
