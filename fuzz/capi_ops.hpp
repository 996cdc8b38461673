// Input format of the C interface's call-sequence target (targets/capi_calls.cpp),
// shared with the seed generator.
//
// The input is a program: each step is one opcode byte (taken modulo
// `op_count`) followed by its operands, read in the order the target reads
// them. Operands: slot bytes (modulo `slots`), u64 values (8 bytes,
// big-endian), u8 flags, and byte strings (u16 big-endian length, clamped to
// what is left of the input, then that many bytes). A read past the end
// gives zeros, and the program ends there.
#pragma once

#include <cstdint>

namespace quenzel_fuzz::capi {

/// Handles of each kind the program can hold at once.
inline constexpr unsigned slots = 4;

enum Op : std::uint8_t {
    identity_new,       // slot, seed (32 bytes, raw)
    identity_use,       // slot, flags, msg: public key, sign, verify (flags pick NULLs)
    bundle_parse,       // slot, bytes
    bundle_check,       // slot, identity slot, now: bytes, verify, info
    channel_new,        // slot (even slots are one party, odd ones its peer)
    channel_queue,      // slot, content, flags (bit 0: with bundle slot; 1: no seq; 2: with envelope), bundle slot
    channel_carry,      // from slot, index, to slot: pending_get, then ingest
    channel_ingest,     // slot, bytes
    channel_outbox,     // slot, seq: mark_delivered, drop_delivered, counts
    channel_prekeys,    // slot, identity slot, bundle slot, expiry, now: publish, prune
    channel_snapshot,   // from slot, to slot, now: snapshot, restore
    channel_restore,    // slot, now, bytes
    media_encrypt,      // manifest slot, plaintext, mime, expiry
    manifest_parse,     // manifest slot, bytes
    media_decrypt,      // manifest slot, bytes: whole, then chunk by chunk
    release,            // kind (0 identity, 1 bundle, 2 channel, 3 manifest, 4 group), slot
    status_text,        // u64 (as int)
    group_new,          // slot (even slots are one party, odd ones its peer), flags (bit 0: another group id), epoch u8
    group_hand,         // from slot, to slot: distribution, then add with the sender's id
    group_add,          // slot, flags (bit 0: the peer's id as from_id), bytes
    group_encrypt,      // slot, content: the message is kept with the slot
    group_decrypt,      // slot, from slot, flags, bytes: the message kept with `from` (bit 0 clear) or the bytes
    group_key,          // slot, flags (bit 0: remove; bit 1: the member is the id group_new gives this slot)
    group_snapshot,     // from slot, to slot: snapshot, restore
    group_restore,      // slot, bytes
    safety,             // bytes (128 used: local key, local id, remote key, remote id)
    op_count
};

}  // namespace quenzel_fuzz::capi
