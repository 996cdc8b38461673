/*
 * Implements the bounded generators. uniform turns raw 64-bit draws into unbiased values in an
 * inclusive range. bytes and byte_strings draw from a copy of the given rc::Random and ignore the
 * size argument. They wrap the result with shrinkRecur, so each shrunk value is shrunk again by
 * the same rules.
 */
#include "generators.hpp"

namespace proptest::gen {

std::uint64_t uniform(rc::Random& r, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t span = hi - lo;
    // Only lo 0 with hi max reaches here; span + 1 would wrap to 0, and any raw draw is already
    // uniform.
    if (span == std::numeric_limits<std::uint64_t>::max()) return r.next();
    const std::uint64_t n = span + 1;
    // Largest multiple of n not above max; rejecting draws at or above it leaves a count divisible
    // by n. For n = 3, max % 3 is 0, so only max itself is redrawn.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t x;
    do {
        x = r.next();
    } while (x >= limit);
    return lo + x % n;
}

namespace {

ByteString draw_bytes(rc::Random& r, std::size_t min_len, std::size_t max_len) {
    ByteString b(static_cast<std::size_t>(uniform(r, min_len, max_len)));
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint64_t w = r.next();
        // Each raw draw fills up to eight bytes, lowest byte first; a length of 10 takes two draws
        // and drops the top six bytes of the second.
        for (int k = 0; k < 8 && i < b.size(); ++k, w >>= 8) b[i++] = static_cast<std::uint8_t>(w);
    }
    return b;
}

rc::Seq<ByteString> shrink_bytes(const ByteString& b, std::size_t min_len) {
    auto shorter = rc::seq::filter(rc::shrink::removeChunks(b), [min_len](const ByteString& s) { return s.size() >= min_len; });
    auto smaller = rc::shrink::eachElement(b, [](std::uint8_t x) { return rc::shrink::towards<std::uint8_t>(x, 0); });
    // Chunk removals come first, so shorter strings are tried before byte-by-byte reductions.
    return rc::seq::concat(std::move(shorter), std::move(smaller));
}

}  // namespace

rc::Gen<ByteString> bytes(std::size_t min_len, std::size_t max_len) {
    return rc::Gen<ByteString>([=](const rc::Random& random, int) {
        rc::Random r = random;
        return rc::shrinkable::shrinkRecur(draw_bytes(r, min_len, max_len),
                                           [min_len](const ByteString& b) { return shrink_bytes(b, min_len); });
    });
}

rc::Gen<std::vector<ByteString>> byte_strings(std::size_t min_count, std::size_t max_count, std::size_t min_len,
                                              std::size_t max_len) {
    using List = std::vector<ByteString>;
    return rc::Gen<List>([=](const rc::Random& random, int) {
        rc::Random r = random;
        List l(static_cast<std::size_t>(uniform(r, min_count, max_count)));
        for (auto& b : l) b = draw_bytes(r, min_len, max_len);
        return rc::shrinkable::shrinkRecur(std::move(l), [=](const List& v) {
            auto fewer = rc::seq::filter(rc::shrink::removeChunks(v), [min_count](const List& s) { return s.size() >= min_count; });
            auto smaller = rc::shrink::eachElement(v, [min_len](const ByteString& b) { return shrink_bytes(b, min_len); });
            return rc::seq::concat(std::move(fewer), std::move(smaller));
        });
    });
}

}  // namespace proptest::gen
