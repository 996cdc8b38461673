// The deterministic twins of the group session's randomized operations:
// the same operations with the 64 bytes of a new sender key (32 for ck, then
// 32 for the signing key's seed) given instead of drawn. Tests, benchmarks,
// fuzz targets and vectors use them; the library's own operations draw the
// bytes and call these.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quenzel_core/group.hpp"

namespace quenzel_core::group::internal {

using Randomness = std::span<const std::uint8_t, sender_key_randomness>;

struct Access {
    [[nodiscard]] static GroupSession create_with(Id32 group_id, Id32 self_id, std::uint32_t first_epoch, Randomness r);
    [[nodiscard]] static std::expected<Record, GroupError> rotate_with(GroupSession& s, Randomness r);
    [[nodiscard]] static std::expected<Record, GroupError> remove_with(GroupSession& s, Id32 member_id, Randomness r);
};

/// `GroupSession::create` with the sender key's randomness given.
[[nodiscard]] inline GroupSession create_with(Id32 group_id, Id32 self_id, std::uint32_t first_epoch, Randomness r) {
    return Access::create_with(group_id, self_id, first_epoch, r);
}
/// `GroupSession::rotate` with the new sender key's randomness given; the
/// same refusal, checked first.
[[nodiscard]] inline std::expected<Record, GroupError> rotate_with(GroupSession& s, Randomness r) {
    return Access::rotate_with(s, r);
}
/// `GroupSession::remove` with the new sender key's randomness given; the
/// same refusals, checked first.
[[nodiscard]] inline std::expected<Record, GroupError> remove_with(GroupSession& s, Id32 member_id, Randomness r) {
    return Access::remove_with(s, member_id, r);
}

}  // namespace quenzel_core::group::internal
