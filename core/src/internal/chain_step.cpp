/*
 * Derives one hash-ratchet step, and a message's AEAD key and nonce, each as HMAC-SHA-256 of the
 * input key over one ASCII label. The key is scheduled once per call and reused for both MACs.
 */
#include "internal/chain_step.hpp"

#include <algorithm>

#include "internal/hmac.hpp"

namespace quenzel_core::internal {

namespace {

// Views the label's characters as bytes, without a terminator; an empty label gives an empty view,
// which mac skips.
ByteView label(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

sendchain::Step chain_step(sendchain::Key32 ck, const ChainLabels& labels) {
    const HmacSha256Key k(ck);
    SecretArray<32> mk = k.mac({label(labels.msg)});  // message key first
    SecretArray<32> next = k.mac({label(labels.chain)});
    return {std::move(mk), std::move(next)};
}

sendchain::MsgAead chain_msg_aead(sendchain::Key32 mk, const ChainLabels& labels) {
    const HmacSha256Key k(mk);
    sendchain::MsgAead out{k.mac({label(labels.enc)}), {}};
    const SecretArray<32> n = k.mac({label(labels.nonce)});  // the unused 20 bytes are wiped with it
    std::copy_n(n.bytes().begin(), out.nonce.size(), out.nonce.begin());
    return out;
}

}  // namespace quenzel_core::internal
