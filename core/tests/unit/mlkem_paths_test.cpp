// The ML-KEM AVX2 path against the portable one: each vector routine on
// random and extreme inputs, the four-way Keccak against the one-way, and
// whole key generation, encapsulation and decapsulation on random seeds,
// keys and ciphertexts (valid, with a bit flipped, and random). Every case
// runs both paths in one process, so outputs are compared byte for byte.
// Skipped on CPUs without AVX2.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "internal/keccak.hpp"
#include "internal/mlkem/dispatch.hpp"
#include "internal/mlkem/encode.hpp"
#include "internal/mlkem/kem.hpp"
#include "internal/mlkem/poly.hpp"
#include "internal/mlkem/sampling.hpp"

#if defined(QUENZEL_MLKEM_HAVE_AVX2)
#include "internal/keccak_x4.hpp"
#endif

namespace {

namespace mlkem = quenzel_core::internal::mlkem;
namespace keccak = quenzel_core::internal::keccak;

class MlKemPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mlkem::vector_path_available()) GTEST_SKIP() << "this CPU has no AVX2";
    }
    void TearDown() override { mlkem::use_portable(false); }

    // f() on the portable path, then on the vector path.
    template <class F>
    static auto both(F f) {
        mlkem::use_portable(true);
        auto portable = f();
        mlkem::use_portable(false);
        EXPECT_TRUE(mlkem::vector_path());
        auto vector = f();
        return std::pair{portable, vector};
    }

    std::mt19937_64 rng{2718};

    template <std::size_t N>
    std::array<std::uint8_t, N> random_bytes() {
        std::array<std::uint8_t, N> b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }

    // Canonical coefficients: random ones and the extremes 0 and q - 1 in
    // blocks, so that every lane sees both ends of the range.
    std::array<std::int16_t, mlkem::n> coefficients(int kind) {
        std::array<std::int16_t, mlkem::n> c;
        for (std::size_t i = 0; i < mlkem::n; ++i) {
            switch (kind) {
                case 0: c[i] = static_cast<std::int16_t>(rng() % mlkem::q); break;
                case 1: c[i] = mlkem::q - 1; break;
                case 2: c[i] = (i / 3) % 2 ? mlkem::q - 1 : 0; break;
                default: c[i] = (rng() & 1) ? mlkem::q - 1 : static_cast<std::int16_t>(rng() % 4); break;
            }
        }
        return c;
    }
};

TEST_F(MlKemPaths, NttInverseAndProductsAgree) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int kind = round % 4;
        mlkem::RingElement f;
        mlkem::NttElement g;
        f.c = coefficients(kind);
        g.c = coefficients(kind);
        std::array<mlkem::NttElement, mlkem::k> a, b;
        for (std::size_t j = 0; j < mlkem::k; ++j) {
            a[j].c = coefficients(kind);
            b[j].c = coefficients((kind + j) % 4);
        }
        const auto [ntt_p, ntt_v] = both([&] { return mlkem::ntt(f).c; });
        EXPECT_EQ(ntt_p, ntt_v);
        const auto [inv_p, inv_v] = both([&] { return mlkem::ntt_inverse(g).c; });
        EXPECT_EQ(inv_p, inv_v);
        const auto [mul_p, mul_v] = both([&] { return mlkem::multiply_ntts_sum(a, b).c; });
        EXPECT_EQ(mul_p, mul_v);
    }
}

// Every canonical value through Compress_d and ByteEncode_12 (13 polynomials
// cover 0 .. q-1, shifted so each value meets every lane), and random bytes
// through the decoders, including 12-bit values >= q.
TEST_F(MlKemPaths, EncodingsAgree) {
    for (std::size_t shift = 0; shift < 16; shift += 5) {
        for (std::size_t first = 0; first < static_cast<std::size_t>(mlkem::q); first += mlkem::n) {
            mlkem::RingElement f;
            mlkem::NttElement g;
            for (std::size_t i = 0; i < mlkem::n; ++i)
                g.c[i] = f.c[i] = static_cast<std::int16_t>((first + (i + shift) % mlkem::n) % mlkem::q);
            const auto [c10p, c10v] = both([&] { std::array<std::uint8_t, 320> b; mlkem::compress_encode<10>(f, b); return b; });
            EXPECT_EQ(c10p, c10v) << first;
            const auto [c4p, c4v] = both([&] { std::array<std::uint8_t, 128> b; mlkem::compress_encode<4>(f, b); return b; });
            EXPECT_EQ(c4p, c4v) << first;
            const auto [c1p, c1v] = both([&] { std::array<std::uint8_t, 32> b; mlkem::compress_encode<1>(f, b); return b; });
            EXPECT_EQ(c1p, c1v) << first;
            const auto [e12p, e12v] = both([&] { std::array<std::uint8_t, mlkem::poly_bytes> b; mlkem::byte_encode12(g, b); return b; });
            EXPECT_EQ(e12p, e12v) << first;
        }
    }
    for (int round = 0; round < 50; ++round) {
        const auto bytes = random_bytes<mlkem::poly_bytes>();
        const auto [d10p, d10v] = both([&] { return mlkem::decode_decompress<10>(std::span(bytes).first<320>()).c; });
        EXPECT_EQ(d10p, d10v);
        const auto [d4p, d4v] = both([&] { return mlkem::decode_decompress<4>(std::span(bytes).first<128>()).c; });
        EXPECT_EQ(d4p, d4v);
        const auto [d1p, d1v] = both([&] { return mlkem::decode_decompress<1>(std::span(bytes).first<32>()).c; });
        EXPECT_EQ(d1p, d1v);
        const auto [d12p, d12v] = both([&] { return mlkem::byte_decode12(bytes).c; });
        EXPECT_EQ(d12p, d12v);
    }
}

#if defined(QUENZEL_MLKEM_HAVE_AVX2)
// Each form of the four-way permutation this CPU can run, and the one the
// library selects, against the one-way permutation.
TEST_F(MlKemPaths, FourWayKeccakMatchesOneWay) {
    struct Form {
        const char* name;
        void (*permute)(keccak::StateX4&) noexcept;
        bool runs;
    };
    const Form forms[] = {
        {"selected", keccak::keccak_f1600_x4, true},
        {"avx2", keccak::keccak_f1600_x4_avx2, true},
        {"avx512vl", keccak::keccak_f1600_x4_avx512, keccak::x4_avx512_available()},
    };
    for (const Form& form : forms) {
        if (!form.runs) {
            std::cout << "[ SKIPPED  ] four-way " << form.name << ": not on this CPU\n";
            continue;
        }
        for (int round = 0; round < 20; ++round) {
            keccak::StateX4 x4;
            std::array<keccak::State, 4> one;
            for (std::size_t i = 0; i < 25; ++i)
                for (std::size_t s = 0; s < 4; ++s) one[s][i] = x4.w[4 * i + s] = rng();
            form.permute(x4);
            for (auto& s : one) keccak::keccak_f1600(s);
            for (std::size_t i = 0; i < 25; ++i)
                for (std::size_t s = 0; s < 4; ++s)
                    ASSERT_EQ(x4.w[4 * i + s], one[s][i]) << form.name << " " << round << " " << i << " " << s;
        }
    }
}

// One-way sponge output of part0 || part1, two blocks.
template <class Sponge>
std::vector<std::uint8_t> one_way(std::span<const std::uint8_t> part0, std::span<const std::uint8_t> part1) {
    Sponge h;
    h.absorb(part0);
    h.absorb(part1);
    std::vector<std::uint8_t> out(2 * Sponge::rate);
    h.squeeze(out);
    return out;
}

// Each lane runs three messages in turn, of lengths around the block
// boundaries (the domain byte at the start, the middle and the last byte of
// a block, where it shares a byte with the final padding bit, and a whole
// padding block) and of the ML-KEM digests, split in two parts at random.
// The four lanes use four different rates and domains and fall out of
// step, so restarting one lane while the others squeeze is covered too.
TEST_F(MlKemPaths, FourWayLanesMatchOneWaySponges) {
    struct Kind {
        std::size_t rate;
        std::uint8_t domain;
        std::vector<std::uint8_t> (*reference)(std::span<const std::uint8_t>, std::span<const std::uint8_t>);
    };
    const std::array<Kind, 4> kinds = {{
        {keccak::shake128_rate, keccak::shake_domain, one_way<keccak::Shake128>},
        {keccak::shake256_rate, keccak::shake_domain, one_way<keccak::Shake256>},
        {keccak::sha3_256_rate, keccak::sha3_domain, one_way<keccak::Sha3_256>},
        {keccak::sha3_512_rate, keccak::sha3_domain, one_way<keccak::Sha3_512>},
    }};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        struct LaneRun {
            std::vector<std::uint8_t> msg, out;
            std::size_t split = 0, done = 0, blocks = 0;
        };
        keccak::LanesX4 lanes;
        std::array<LaneRun, 4> run;
        const auto begin = [&](std::size_t lane) {
            const Kind& kind = kinds[(lane + static_cast<std::size_t>(round)) % 4];
            const std::array<std::size_t, 8> lengths = {0, 1, 33, kind.rate - 1, kind.rate, kind.rate + 1, 1120, 1184};
            LaneRun& r = run[lane];
            r.msg.resize(lengths[rng() % lengths.size()]);
            for (auto& x : r.msg) x = static_cast<std::uint8_t>(rng());
            r.split = r.msg.empty() ? 0 : rng() % (r.msg.size() + 1);
            r.out.assign(2 * kind.rate, 0);
            r.blocks = 0;
            lanes.start(lane, {kind.rate, kind.domain, std::span(r.msg).first(r.split), std::span(r.msg).subspan(r.split)});
        };
        for (std::size_t lane = 0; lane < 4; ++lane) begin(lane);
        while (std::any_of(run.begin(), run.end(), [](const LaneRun& r) { return r.done < 3; })) {
            lanes.step();
            for (std::size_t lane = 0; lane < 4; ++lane) {
                LaneRun& r = run[lane];
                if (r.done == 3 || !lanes.squeezing(lane)) continue;
                const Kind& kind = kinds[(lane + static_cast<std::size_t>(round)) % 4];
                lanes.read(lane, std::span(r.out).subspan(r.blocks * kind.rate, kind.rate));
                if (++r.blocks < 2) continue;
                EXPECT_EQ(r.out, kind.reference(std::span(r.msg).first(r.split), std::span(r.msg).subspan(r.split)))
                    << "lane " << lane << ", length " << r.msg.size() << ", rate " << kind.rate;
                if (++r.done < 3) begin(lane);
            }
        }
    }
}

// A lane started on the known start of a message absorbs its whole blocks,
// is then held unchanged while other lanes step on, and is finished by the
// one-way permutation: the digest equals the one-way SHA3-256. Known
// prefixes end inside a block and on a block boundary; the steps taken
// fall short of, match and exceed its whole blocks.
TEST_F(MlKemPaths, PartialLaneFinishesAsOneWay) {
    constexpr std::size_t rate = keccak::sha3_256_rate;
    std::vector<std::uint8_t> msg(1184);
    for (auto& x : msg) x = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 32> want;
    keccak::sha3_256({msg}, want);
    for (std::size_t known : {std::size_t{0}, 2 * rate, std::size_t{768}})
        for (std::size_t steps : {std::size_t{1}, known / rate, known / rate + 3}) {
            keccak::LanesX4 lanes;
            lanes.start_partial(0, rate, std::span(msg).first(known));
            const std::array<std::uint8_t, 3> other = {1, 2, 3};
            lanes.start(1, {keccak::shake128_rate, keccak::shake_domain, other});
            for (std::size_t i = 0; i < steps; ++i) lanes.step();
            EXPECT_EQ(lanes.absorbed(0), std::min(steps, known / rate) * rate);
            std::array<std::uint8_t, 32> got;
            lanes.finish_one_way(0, keccak::sha3_domain, std::span(msg).subspan(lanes.absorbed(0)), got);
            EXPECT_EQ(got, want) << known << " " << steps;
        }
}
#endif

// Whether SampleNTT(rho || a || b) needs more than the three XOF blocks
// both paths squeeze first (so the test can show it met that case).
bool needs_fourth_block(std::span<const std::uint8_t, 32> rho, std::uint8_t a, std::uint8_t b) {
    keccak::Shake128 xof;
    xof.absorb(rho);
    const std::array<std::uint8_t, 2> ab = {a, b};
    xof.absorb(ab);
    std::array<std::uint8_t, 3 * keccak::shake128_rate> buf;
    xof.squeeze(buf);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buf.size(); i += 3) {
        kept += (buf[i] | ((buf[i + 1] & 0x0F) << 8)) < mlkem::q;
        kept += ((buf[i + 1] >> 4) | (buf[i + 2] << 4)) < mlkem::q;
    }
    return kept < mlkem::n;
}

TEST_F(MlKemPaths, MatrixAndNoiseAgree) {
    int long_entries = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const auto rho = random_bytes<32>();
        for (bool transposed : {false, true}) {
            const auto [p, v] = both([&] {
                mlkem::NttMatrix a;
                mlkem::sample_matrix(rho, transposed, a);
                return a;
            });
            for (std::size_t i = 0; i < mlkem::k; ++i)
                for (std::size_t j = 0; j < mlkem::k; ++j) EXPECT_EQ(p[i][j].c, v[i][j].c) << i << " " << j;
        }
        for (std::uint8_t a = 0; a < mlkem::k; ++a)
            for (std::uint8_t b = 0; b < mlkem::k; ++b) long_entries += needs_fourth_block(rho, a, b);

        const auto s = random_bytes<32>();
        const std::size_t count = 1 + static_cast<std::size_t>(round % 8);
        const auto first_b = static_cast<std::uint8_t>(round % 3 == 0 ? 255 - round % 5 : round);  // b wraps past 255
        const auto [np, nv] = both([&] {
            std::vector<mlkem::RingElement> out(count);
            mlkem::sample_noise(s, first_b, out);
            return out;
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(np[i].c, nv[i].c) << i;
    }
    EXPECT_GT(long_entries, 0) << "no matrix entry needed a fourth XOF block";
}

TEST_F(MlKemPaths, KemOperationsAgree) {
    using Ek = std::array<std::uint8_t, mlkem::ek_bytes>;
    using Dk = std::array<std::uint8_t, mlkem::dk_bytes>;
    using Ct = std::array<std::uint8_t, mlkem::ct_bytes>;
    using Key = std::array<std::uint8_t, 32>;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const auto d = random_bytes<32>(), z = random_bytes<32>(), m = random_bytes<32>();
        const auto [keys_p, keys_v] = both([&] {
            std::pair<Ek, Dk> keys;
            mlkem::keygen_internal(d, z, keys.first, keys.second);
            return keys;
        });
        ASSERT_EQ(keys_p, keys_v);
        const auto& [ek, dk] = keys_p;

        // A random ek (values >= q included) encapsulates too.
        const Ek random_ek = random_bytes<mlkem::ek_bytes>();
        for (const Ek* key : std::array<const Ek*, 2>{&ek, &random_ek}) {
            const auto [enc_p, enc_v] = both([&] {
                std::pair<Key, Ct> r;
                mlkem::encaps_internal(*key, m, r.first, r.second);
                return r;
            });
            ASSERT_EQ(enc_p, enc_v);
        }

        Ct valid;
        Key k_enc;
        mlkem::encaps_internal(ek, m, k_enc, valid);
        Ct flipped = valid;
        flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        const Ct random_ct = random_bytes<mlkem::ct_bytes>();
        for (const Ct* c : std::array<const Ct*, 3>{&valid, &flipped, &random_ct}) {
            const auto [dec_p, dec_v] = both([&] {
                Key k_dec;
                mlkem::decaps_internal(dk, *c, k_dec);
                return k_dec;
            });
            EXPECT_EQ(dec_p, dec_v);
            if (c == &valid) EXPECT_EQ(dec_v, k_enc);
            else EXPECT_NE(dec_v, k_enc);
        }
    }
}

}  // namespace
