// Test fixtures for group sessions: messages built by hand (any version,
// header, index, frame length and signing key, with a valid AEAD and
// signature), so that a case can make exactly one check refuse, and the
// record fields a test reads back. Derivations are written out here from
// the documented formats, not taken from the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/group.hpp"

namespace quenzel_test::group_support {

using quenzel_core::ByteArray;
using quenzel_core::Bytes;
using quenzel_core::ByteView;

/// 64 bytes of sender-key randomness: byte i = seed + i.
std::array<std::uint8_t, 64> randomness(std::uint8_t seed);
/// 32 bytes: byte i = seed + i.
ByteArray<32> id32(std::uint8_t seed);

/// The fields of a distribution record.
struct RecordFields {
    ByteArray<32> group_id{}, sender_id{};
    std::uint32_t epoch = 0;
    std::uint64_t index = 0;
    ByteArray<32> ck{}, signing_key{};
};
RecordFields read_record(ByteView record);
/// A record of these fields (version 0x01 unless given).
Bytes make_record(const RecordFields& f, std::uint8_t version = 0x01);

/// The message key of the message `steps - 1` places after the chain key
/// `ck` (steps >= 1): HMAC(ck, msg label) after steps - 1 chain steps.
ByteArray<32> message_key(const ByteArray<32>& ck, std::uint64_t steps);

/// Every field of a group message, set freely.
struct HandMessage {
    std::uint8_t version = 0x01;
    ByteArray<32> group_id{}, sender_id{};
    std::uint32_t epoch = 0;
    std::uint64_t index = 0;
    Bytes frame;                   ///< the plaintext frame, any length
    ByteArray<32> message_key{};   ///< seals the frame
    ByteArray<32> signing_seed{};  ///< signs label || header || sealed frame
};
/// header || seal(frame) || signature, with the header as associated data.
Bytes build(const HandMessage& m);

}  // namespace quenzel_test::group_support
