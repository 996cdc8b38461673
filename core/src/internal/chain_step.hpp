// The hash-ratchet step shared by every chain of the library.
//
// A chain is a sequence of 32-byte chain keys; the key of one index gives
// that index's message key and the next index's chain key, and the message
// key gives the AEAD key and nonce that seal the message:
//   message key    = HMAC(ck, labels.msg)        (computed first)
//   next chain key = HMAC(ck, labels.chain)
//   AEAD key       = HMAC(mk, labels.enc)
//   AEAD nonce     = HMAC(mk, labels.nonce)[0..12)
// The two-party chains and the group sender keys differ only in the labels.
#pragma once

#include <string_view>

#include "quenzel_core/sendchain.hpp"

namespace quenzel_core::internal {

/// The four labels of one kind of chain (ASCII, no terminator).
struct ChainLabels {
    std::string_view msg;
    std::string_view chain;
    std::string_view enc;
    std::string_view nonce;
};

/// One ratchet step under `labels`.
[[nodiscard]] sendchain::Step chain_step(sendchain::Key32 ck, const ChainLabels& labels);

/// The AEAD key and nonce of message key `mk` under `labels`.
[[nodiscard]] sendchain::MsgAead chain_msg_aead(sendchain::Key32 mk, const ChainLabels& labels);

}  // namespace quenzel_core::internal
