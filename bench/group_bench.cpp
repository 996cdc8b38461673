// Benchmarks of group sessions and safety numbers, each beside the raw
// work it is made of, measured in the same run:
//   encrypt   vs  chain step + message AEAD derivation + seal of the padded
//                 frame + Ed25519 signature over label || header || sealed
//   decrypt   vs  Ed25519 verification + chain step + derivation + open
//   fan-out   one group encrypt and 100 decrypts  vs  100 two-party
//             envelopes of the same content (compose alone, and compose
//             with ingest)
//   safety number (10,002 SHA-256 computations)
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// for medians (the functions below set 10 repetitions themselves).
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/chain_step.hpp"
#include "internal/group_twins.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/fingerprint.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/pad.hpp"

namespace {

using namespace quenzel_core;

// Appended to each registration below: ten repetitions of every benchmark, with only the
// aggregates (mean, median, spread) reported.
#define MEDIAN ->Repetitions(10)->ReportAggregatesOnly(true)

constexpr ByteArray<32> gid = [] { ByteArray<32> a{}; a.fill(0x47); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();

// Gives each k below 65,536 its own 32-byte id: bytes 0 and 1 hold k big-endian over a 0xB0 fill,
// so k = 300 gives 0x01, 0x2C, 0xB0, 0xB0, and so on; none of them equals `alice`, which is filled
// with 0xA1.
ByteArray<32> member_id(std::uint32_t k) {
    ByteArray<32> a{};
    a.fill(0xB0);
    a[0] = static_cast<std::uint8_t>(k >> 8);
    a[1] = static_cast<std::uint8_t>(k);
    return a;
}

// Fixed 64 bytes so every run builds the same sessions: r[i] = k*7 + i mod 256, so k = 1 gives 7,
// 8, 9, and so on; two values of k give the same bytes only when they are equal mod 256.
std::array<std::uint8_t, 64> randomness(std::uint32_t k) {
    std::array<std::uint8_t, 64> r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(k * 7 + i);
    return r;
}

// Every member created here is in the same group `gid`, with randomness chosen by k.
group::GroupSession member(const ByteArray<32>& id, std::uint32_t k) {
    return group::internal::create_with(gid, id, 0, randomness(k));
}

Bytes content(std::size_t n) { return Bytes(n, 0x5A); }

// The group labels, as the library derives with them.
constexpr quenzel_core::internal::ChainLabels labels{"quenzel/v1/group/msg", "quenzel/v1/group/chain",
                                                     "quenzel/v1/group/enc", "quenzel/v1/group/nonce"};

// ---- encrypt ----

void BM_Group_RawEncryptWork(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t frame = pad::padded_size(n);
    const auto signer = identity::Identity::from_seed(ByteArray<32>{});
    SecretArray<32> ck;
    // Zero-filled layout: a 20-byte prefix, then the header, then the padded frame and its 16-byte
    // tag; the signature covers the whole buffer.
    Bytes signed_bytes(20 + group::header_len + frame + 16, 0);
    const std::span<std::uint8_t> sealed = std::span<std::uint8_t>(signed_bytes).subspan(20 + group::header_len);
    const ByteView header = ByteView(signed_bytes).subspan(20, group::header_len);
    for (auto _ : state) {
        sendchain::Step s = quenzel_core::internal::chain_step(ck.bytes(), labels);
        const auto a = quenzel_core::internal::chain_msg_aead(s.message_key.bytes(), labels);
        // Seals the frame in place (the frame's zero bytes are encrypted over themselves) with the
        // header as associated data, writing frame + 16 bytes.
        crypto::seal_into(a.key.bytes(), a.nonce, header, sealed.first(frame), sealed);
        benchmark::DoNotOptimize(signer.sign(signed_bytes));
        // Advancing the chain key means each iteration steps from a new key, as consecutive
        // messages would.
        ck = std::move(s.next_chain_key);
    }
}
// Content of 0, 1 KiB and 60 KiB; padded_size sets the frame actually sealed.
BENCHMARK(BM_Group_RawEncryptWork)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Group_Encrypt(benchmark::State& state) {
    auto s = member(alice, 1);
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    // The session keeps advancing across iterations, so each call encrypts a new message.
    for (auto _ : state) benchmark::DoNotOptimize(s.encrypt(m));
}
BENCHMARK(BM_Group_Encrypt)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

// ---- decrypt ----

// Messages come in turn from `count` distinct buffers, as in BM_Group_Decrypt.
void BM_Group_RawDecryptWork(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t frame = pad::padded_size(n);
    // Fewer buffers for large contents keeps the set small: 64 buffers at 61,440 bytes, 512 at 0
    // or 1024.
    const std::size_t count = n > 4096 ? 64 : 512;
    const auto signer = identity::Identity::from_seed(ByteArray<32>{});
    SecretArray<32> ck;
    // One key and nonce seal every buffer, so the open in the loop succeeds each time, while the
    // loop still pays for deriving a fresh key.
    const auto a0 = quenzel_core::internal::chain_msg_aead(ck.bytes(), labels);
    std::vector<Bytes> messages;
    std::vector<identity::Signature> sigs;
    for (std::size_t i = 0; i < count; ++i) {
        // Each buffer's prefix and header are filled with byte i (mod 256), so the buffers differ.
        Bytes b(20 + group::header_len, static_cast<std::uint8_t>(i));
        crypto::seal_append(a0.key.bytes(), a0.nonce, ByteView(b).subspan(20), Bytes(frame, 0), b);
        sigs.push_back(signer.sign(b));
        messages.push_back(std::move(b));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& m = messages[i % count];
        benchmark::DoNotOptimize(identity::verify(signer.public_key(), m, sigs[i % count]));
        // Steps from the same `ck` each time (it is never advanced), which gives the cost of one
        // step without keeping chain state.
        sendchain::Step s = quenzel_core::internal::chain_step(ck.bytes(), labels);
        benchmark::DoNotOptimize(s);
        const auto a = quenzel_core::internal::chain_msg_aead(s.message_key.bytes(), labels);
        // Opens with `a0`, the key the buffers were sealed under; `a` is computed only for its
        // cost and kept by DoNotOptimize below.
        benchmark::DoNotOptimize(crypto::open(a0.key.bytes(), a0.nonce, ByteView(m).subspan(20, group::header_len),
                                              ByteView(m).subspan(20 + group::header_len)));
        benchmark::DoNotOptimize(a);
        ++i;
    }
}
BENCHMARK(BM_Group_RawDecryptWork)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Group_Decrypt(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = n > 4096 ? 64 : 512;
    auto a = member(alice, 1);
    auto b = member(member_id(0), 2);
    // b learns alice's sending state from her distribution; without it b could not decrypt her
    // messages.
    if (!b.add(a.distribution()->bytes(), alice)) state.SkipWithError("add");
    // Taken before any decrypt, so restoring it makes all `count` messages decryptable again from
    // the first.
    const SecretBytes start = b.snapshot();
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < count; ++i) messages.push_back(*a.encrypt(content(n)));
    std::size_t i = 0;
    for (auto _ : state) {
        // After `count` decrypts b has consumed every message, so it is restored, untimed, before
        // messages[0] is used again.
        if (i == count) {
            state.PauseTiming();
            b = *group::GroupSession::restore(start.bytes());
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(b.decrypt(messages[i++]));
    }
}
BENCHMARK(BM_Group_Decrypt)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

// ---- fan-out to 100 members ----

constexpr std::uint32_t fan_out = 100;

// Each iteration seals one new message and all 100 members decrypt that same message, so no member
// ever sees a message twice.
void BM_Group_EncryptAnd100Decrypts(benchmark::State& state) {
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    auto a = member(alice, 1);
    std::vector<group::GroupSession> others;
    for (std::uint32_t k = 0; k < fan_out; ++k) {
        // Randomness k + 2 never repeats alice's 1 or another member's value.
        others.push_back(member(member_id(k), k + 2));
        if (!others.back().add(a.distribution()->bytes(), alice)) state.SkipWithError("add");
    }
    for (auto _ : state) {
        const Bytes sealed = *a.encrypt(m);
        for (auto& o : others) benchmark::DoNotOptimize(o.decrypt(sealed));
    }
}
BENCHMARK(BM_Group_EncryptAnd100Decrypts)->Arg(1024) MEDIAN;

void BM_Pairwise_100Composes(benchmark::State& state) {
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    std::vector<offline::SenderOffline> tx;
    // One sender per member, all from the same root, composing the same content.
    for (std::uint32_t k = 0; k < fan_out; ++k) tx.emplace_back(root, member_id(k));
    for (auto _ : state)
        for (auto& t : tx) benchmark::DoNotOptimize(t.compose(m));
}
BENCHMARK(BM_Pairwise_100Composes)->Arg(1024) MEDIAN;

void BM_Pairwise_100ComposesAndIngests(benchmark::State& state) {
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    std::vector<offline::SenderOffline> tx;
    std::vector<offline::RecipientOffline> rx;
    for (std::uint32_t k = 0; k < fan_out; ++k) {
        tx.emplace_back(root, member_id(k));
        // rx[k] is built from the same root and id as tx[k], so it ingests exactly the envelope
        // tx[k] composes in the same iteration.
        rx.emplace_back(root, member_id(k));
    }
    for (auto _ : state)
        for (std::uint32_t k = 0; k < fan_out; ++k) benchmark::DoNotOptimize(rx[k].ingest(*tx[k].compose(m)));
}
BENCHMARK(BM_Pairwise_100ComposesAndIngests)->Arg(1024) MEDIAN;

// ---- safety numbers ----

void BM_SafetyNumber(benchmark::State& state) {
    // The seeds differ only in the first byte (1 or 2, the rest zero), giving two distinct
    // identities.
    const auto a = identity::Identity::from_seed(ByteArray<32>{1});
    const auto b = identity::Identity::from_seed(ByteArray<32>{2});
    for (auto _ : state) benchmark::DoNotOptimize(fingerprint::safety_number(a.public_key(), alice, b.public_key(), member_id(0)));
}
BENCHMARK(BM_SafetyNumber) MEDIAN;

}  // namespace
