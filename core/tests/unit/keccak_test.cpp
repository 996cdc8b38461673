// SHA3-256, SHA3-512, SHAKE-128 and SHAKE-256 against answers computed
// independently (core/tests/data/make_fips202_kat.py), one-shot and in
// odd-sized incremental pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/keccak.hpp"
#include "vectors.hpp"

namespace {

using namespace quenzel_core::internal::keccak;
using Buf = std::vector<std::uint8_t>;

// One known answer: the function's name, the message, and the expected output. The output's length
// also sets how many bytes each run squeezes.
struct Kat {
    std::string function;
    Buf msg;
    Buf out;
};

// Parses every case in the JSON file and unhexes its message and output. Fewer than 100 cases
// throws, so an empty or truncated data file fails the test instead of passing with nothing
// checked.
std::vector<Kat> load_kats() {
    const auto doc = quenzel_test::load_json("fips202_kat.json");
    std::vector<Kat> v;
    for (const auto& c : doc.at("cases"))
        v.push_back({c.at("function").get<std::string>(), quenzel_test::unhex(c.at("msg").get<std::string>()),
                     quenzel_test::unhex(c.at("out").get<std::string>())});
    if (v.size() < 100) throw std::runtime_error("fips202_kat.json holds too few cases");
    return v;
}

// Absorbs `msg` in pieces of the sizes in `absorb_steps` (cycled) and
// squeezes `n` bytes in pieces of `squeeze_steps` (cycled).
template <class Sponge>
Buf run(const Buf& msg, std::size_t n, const std::vector<std::size_t>& absorb_steps,
        const std::vector<std::size_t>& squeeze_steps) {
    Sponge h;
    std::size_t off = 0;
    // The loop stops once the whole message is absorbed, so an empty message makes no absorb call
    // at all. The last piece is clipped: 10 bytes with steps {1, 3, 7} are absorbed as 1, 3 and 6.
    for (std::size_t i = 0; off < msg.size(); ++i) {
        const std::size_t take = std::min(absorb_steps[i % absorb_steps.size()], msg.size() - off);
        h.absorb(std::span(msg).subspan(off, take));
        off += take;
    }
    Buf out(n);
    off = 0;
    // Squeezing is cycled and clipped the same way. With n = 0 no squeeze call is made and the
    // result is empty.
    for (std::size_t i = 0; off < n; ++i) {
        const std::size_t take = std::min(squeeze_steps[i % squeeze_steps.size()], n - off);
        h.squeeze(std::span(out).subspan(off, take));
        off += take;
    }
    return out;
}

// Maps a data-file name to its sponge type. An unknown name throws, so a misspelt function fails
// loudly instead of being skipped.
Buf run_named(const std::string& fn, const Buf& msg, std::size_t n, const std::vector<std::size_t>& a,
              const std::vector<std::size_t>& s) {
    if (fn == "sha3_256") return run<Sha3_256>(msg, n, a, s);
    if (fn == "sha3_512") return run<Sha3_512>(msg, n, a, s);
    if (fn == "shake128") return run<Shake128>(msg, n, a, s);
    if (fn == "shake256") return run<Shake256>(msg, n, a, s);
    throw std::runtime_error("unknown function " + fn);
}

TEST(Keccak, KnownAnswersOneShotAndIncremental) {
    // Piece patterns: whole input at once, odd sizes that straddle lane and
    // block boundaries, and byte by byte.
    const std::vector<std::vector<std::size_t>> patterns = {{1u << 20}, {1, 3, 7, 13, 29, 61, 127}, {1}, {8, 5, 168, 136}};
    std::size_t checked = 0;
    for (const auto& k : load_kats()) {
        for (const auto& a : patterns) {
            for (const auto& s : patterns) {
                EXPECT_EQ(quenzel_test::hex(run_named(k.function, k.msg, k.out.size(), a, s)), quenzel_test::hex(k.out))
                    << k.function << " msg length " << k.msg.size() << " out length " << k.out.size();
                ++checked;
            }
        }
    }
    // load_kats guarantees at least 100 cases, and each case runs 16 pattern pairs, so at least
    // 1,600 runs are checked.
    EXPECT_GT(checked, 1000u);
}

TEST(Keccak, OneShotHelpersMatchSponges) {
    const Buf a = {'a', 'b'}, b = {'c'}, abc = {'a', 'b', 'c'};
    std::array<std::uint8_t, 32> d256{};
    std::array<std::uint8_t, 64> d512{};
    Buf x(300);
    // The helpers take a list of pieces and hash their concatenation, "ab" then "c". Each result
    // is compared with a sponge fed "abc" in one piece.
    sha3_256({a, b}, d256);
    sha3_512({a, b}, d512);
    shake256({a, b}, x);
    EXPECT_EQ(Buf(d256.begin(), d256.end()), run<Sha3_256>(abc, 32, {3}, {32}));
    EXPECT_EQ(Buf(d512.begin(), d512.end()), run<Sha3_512>(abc, 64, {3}, {64}));
    EXPECT_EQ(x, run<Shake256>(abc, 300, {3}, {300}));
}

TEST(Keccak, SqueezeBlocksContinuesTheSameStream) {
    const Buf seed = {1, 2, 3, 4, 5};
    // The reference comes from one absorb and a single squeeze of five 168-byte SHAKE128 blocks.
    const Buf ref = run<Shake128>(seed, 5 * 168, {5}, {5 * 168});
    Shake128 h;
    h.absorb(seed);
    Buf out(5 * 168);
    // Three whole blocks, then one more block, then an ordinary squeeze of the last block must all
    // continue one output stream that matches the reference.
    h.squeeze_blocks(std::span(out).first(3 * 168));
    h.squeeze_blocks(std::span(out).subspan(3 * 168, 168));
    h.squeeze(std::span(out).subspan(4 * 168));
    EXPECT_EQ(out, ref);
}

TEST(Keccak, ResetStartsOver) {
    const Buf m = {9, 9, 9};
    Shake256 h;
    h.absorb(m);
    Buf first(40), again(40);
    h.squeeze(first);
    // After reset, absorbing the same message must give the same 40 bytes, so reset clears both
    // the absorbed input and the squeeze position.
    h.reset();
    h.absorb(m);
    h.squeeze(again);
    EXPECT_EQ(first, again);
}

}  // namespace
