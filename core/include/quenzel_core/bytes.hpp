// Byte strings and views shared by every module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenzel_core {

/// An owned, growable byte string.
using Bytes = std::vector<std::uint8_t>;
/// A non-owning view into bytes owned elsewhere.
using ByteView = std::span<const std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

}  // namespace quenzel_core
