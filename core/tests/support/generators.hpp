// Generators with exact inclusive bounds, drawn uniformly in every case.
//
// RapidCheck scales many of its own generators with a size parameter that
// grows over a run; the checks here want every length and value drawn
// uniformly over its whole range in every case, so these generators ignore
// the size. Shrinking uses RapidCheck's shrink sequences and never leaves
// the bounds: byte strings and lists shrink by removing chunks (never below
// their minimum length) and then element by element toward zero; integers
// shrink toward their minimum.
#pragma once

#include <rapidcheck.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace proptest::gen {

using ByteString = std::vector<std::uint8_t>;

/// Uniform draw in [lo, hi] (inclusive) without modulo bias.
std::uint64_t uniform(rc::Random& r, std::uint64_t lo, std::uint64_t hi);

/// Integer uniformly in [lo, hi], shrinking toward lo.
template <class T>
rc::Gen<T> integer(T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max()) {
    static_assert(std::is_unsigned_v<T>);
    return rc::Gen<T>([lo, hi](const rc::Random& random, int) {
        rc::Random r = random;
        const T v = static_cast<T>(uniform(r, lo, hi));
        return rc::shrinkable::shrinkRecur(v, [lo](T x) { return rc::shrink::towards<T>(x, lo); });
    });
}

/// Byte string whose length is uniform in [min_len, max_len].
rc::Gen<ByteString> bytes(std::size_t min_len, std::size_t max_len);

/// List of byte strings: count uniform in [min_count, max_count], each
/// string's length uniform in [min_len, max_len].
rc::Gen<std::vector<ByteString>> byte_strings(std::size_t min_count, std::size_t max_count, std::size_t min_len,
                                              std::size_t max_len);

}  // namespace proptest::gen
