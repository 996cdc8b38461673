// Benchmarks of the protocol layers, each beside the raw cost of the
// primitives it is made of, measured in the same run:
//   chain      seal_next / open         vs  one AEAD + four HMACs
//   prekey     generate, verify, mixes  vs  Ed25519, X25519, ML-KEM-768
//   X25519     libsodium (the library's) vs libcrypto per call and keyed once;
//              key generation vs the base-point ladder and one shared secret
//   offline    compose / ingest         vs  the AEAD and HMAC work inside,
//              with minor page faults per call as a counter
//   outbox     snapshot / restore       of an empty and of a full channel
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// for medians (the functions below set 10 repetitions themselves).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "minor_faults.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/offline.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/pqkem.hpp"
#include "quenzel_core/prekey.hpp"
#include "quenzel_core/sendchain.hpp"

namespace {

using namespace quenzel_core;

constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB2); return a; }();
constexpr std::uint64_t now = 1'700'000'000;

Bytes content(std::size_t n) { return Bytes(n, 0x5A); }

#define MEDIAN ->Repetitions(10)->ReportAggregatesOnly(true)

// Minor page faults per iteration, as a counter beside the time.
class FaultCounter {
public:
    FaultCounter() : start_(quenzel_bench::minor_faults()) {}
    void report(benchmark::State& state) const {
        state.counters["faults"] = benchmark::Counter(static_cast<double>(quenzel_bench::minor_faults() - start_),
                                                      benchmark::Counter::kAvgIterations);
    }

private:
    long start_;
};

// ---- raw primitives ----

void BM_Raw_Hmac32(benchmark::State& state) {
    const ByteArray<32> key{};
    const ByteArray<32> msg{};
    for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_sha256(key, {msg}));
}
BENCHMARK(BM_Raw_Hmac32) MEDIAN;

// The same MAC on libsodium's portable SHA-256: the backend HMAC would use
// without the SHA extensions.
void BM_Raw_Hmac32_Sodium(benchmark::State& state) {
    const ByteArray<32> key{};
    const ByteArray<32> msg{};
    ByteArray<32> out{};
    for (auto _ : state) {
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, key.data(), key.size());
        crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
        crypto_auth_hmacsha256_final(&st, out.data());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Raw_Hmac32_Sodium) MEDIAN;

void BM_Raw_AeadSeal(benchmark::State& state) {
    const ByteArray<32> key{};
    const ByteArray<12> nonce{};
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::seal(key, nonce, {}, m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Raw_AeadSeal)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Raw_AeadOpen(benchmark::State& state) {
    const ByteArray<32> key{};
    const ByteArray<12> nonce{};
    const Bytes c = crypto::seal(key, nonce, {}, content(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::open(key, nonce, {}, c));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Raw_AeadOpen)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Raw_Ed25519Sign(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const Bytes m(1264, 1);
    for (auto _ : state) benchmark::DoNotOptimize(id.sign(m));
}
BENCHMARK(BM_Raw_Ed25519Sign) MEDIAN;

void BM_Raw_Ed25519Verify(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const Bytes m(1264, 1);
    const auto sig = id.sign(m);
    for (auto _ : state) benchmark::DoNotOptimize(identity::verify(id.public_key(), m, sig));
}
BENCHMARK(BM_Raw_Ed25519Verify) MEDIAN;

void BM_Raw_X25519(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    const auto pk = crypto::x25519_public(sk);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_shared(sk, pk));
}
BENCHMARK(BM_Raw_X25519) MEDIAN;

// X25519 key generation: the library's (fixed-base Edwards multiplication
// and the map to u), libsodium's base-point ladder it replaced, and the
// Edwards multiplication alone; the ratios to BM_Raw_X25519 (one shared
// secret) are the figures of interest.
void BM_Raw_X25519Public(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_public(sk));
}
BENCHMARK(BM_Raw_X25519Public) MEDIAN;

void BM_Raw_X25519Public_SodiumLadder(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    ByteArray<32> pk{};
    for (auto _ : state) {
        (void)crypto_scalarmult_curve25519_base(pk.data(), sk.bytes().data());
        benchmark::DoNotOptimize(pk);
    }
}
BENCHMARK(BM_Raw_X25519Public_SodiumLadder) MEDIAN;

void BM_Raw_X25519Public_EdwardsOnly(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    ByteArray<32> ed{};
    for (auto _ : state) {
        (void)crypto_scalarmult_ed25519_base(ed.data(), sk.bytes().data());
        benchmark::DoNotOptimize(ed);
    }
}
BENCHMARK(BM_Raw_X25519Public_EdwardsOnly) MEDIAN;

// X25519 on libcrypto, for choosing the shared-secret backend. `PerCall`
// does what a stateless x25519_shared would have to do on every call: import
// the raw private key (libcrypto derives its public key on import), import
// the peer, derive. `KeyedOnce` derives again and again from one context, the
// primitive alone, which no stateless call can reach.
EVP_PKEY* x25519_key(bool is_private, std::span<const std::uint8_t, 32> raw) {
    return is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size())
                      : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
}

void BM_Raw_X25519_OpenSSL_PerCall(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    const auto pk = crypto::x25519_public(sk);
    ByteArray<32> out{};
    for (auto _ : state) {
        EVP_PKEY* k = x25519_key(true, sk.bytes());
        EVP_PKEY* peer = x25519_key(false, pk);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
        std::size_t len = out.size();
        if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1 ||
            EVP_PKEY_derive(ctx, out.data(), &len) != 1)
            state.SkipWithError("derive failed");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_free(k);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Raw_X25519_OpenSSL_PerCall) MEDIAN;

void BM_Raw_X25519_OpenSSL_KeyedOnce(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    const auto pk = crypto::x25519_public(sk);
    EVP_PKEY* k = x25519_key(true, sk.bytes());
    EVP_PKEY* peer = x25519_key(false, pk);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1)
        state.SkipWithError("set-up failed");
    ByteArray<32> out{};
    for (auto _ : state) {
        std::size_t len = out.size();
        if (EVP_PKEY_derive(ctx, out.data(), &len) != 1) state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(k);
}
BENCHMARK(BM_Raw_X25519_OpenSSL_KeyedOnce) MEDIAN;

// The private-key import alone, the part of `PerCall` that libsodium has no
// counterpart for.
void BM_Raw_X25519_OpenSSL_ImportPrivate(benchmark::State& state) {
    crypto::X25519Secret sk;
    crypto::fill_random(sk.mutable_bytes());
    for (auto _ : state) {
        EVP_PKEY* k = x25519_key(true, sk.bytes());
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
}
BENCHMARK(BM_Raw_X25519_OpenSSL_ImportPrivate) MEDIAN;

void BM_Raw_MlKemGenerate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pqkem::generate());
}
BENCHMARK(BM_Raw_MlKemGenerate) MEDIAN;

void BM_Raw_MlKemEncapsulate(benchmark::State& state) {
    const auto [dk, ek] = pqkem::generate();
    for (auto _ : state) benchmark::DoNotOptimize(pqkem::encapsulate(ek));
}
BENCHMARK(BM_Raw_MlKemEncapsulate) MEDIAN;

void BM_Raw_MlKemDecapsulate(benchmark::State& state) {
    const auto [dk, ek] = pqkem::generate();
    const auto [ct, ss] = pqkem::encapsulate(ek);
    for (auto _ : state) benchmark::DoNotOptimize(pqkem::decapsulate(dk, ct));
}
BENCHMARK(BM_Raw_MlKemDecapsulate) MEDIAN;

// ---- chains ----

void BM_Chain_SealNext(benchmark::State& state) {
    auto tx = sendchain::SendChain::from_root(root, alice);
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tx.seal_next(m));
}
BENCHMARK(BM_Chain_SealNext)->Arg(0)->Arg(1024) MEDIAN;

void BM_Chain_OpenInOrder(benchmark::State& state) {
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    auto tx = sendchain::SendChain::from_root(root, alice);
    auto rx = sendchain::RecvChain::from_root(root, alice);
    std::vector<Bytes> msgs;
    for (int i = 0; i < 4096; ++i) msgs.push_back(*tx.seal_next(m));
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == msgs.size()) {
            state.PauseTiming();
            rx = sendchain::RecvChain::from_root(root, alice);
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(rx.open(msgs[i++]));
    }
}
BENCHMARK(BM_Chain_OpenInOrder)->Arg(0)->Arg(1024) MEDIAN;

// The widest accepted gap: 2001 chain steps and 2000 stored keys.
void BM_Chain_OpenGap2000(benchmark::State& state) {
    auto tx = sendchain::SendChain::from_state(sendchain::initial_chain_key(root, alice).expose_copy(), 2000);
    const Bytes msg = *tx.seal_next({});
    for (auto _ : state) {
        auto rx = sendchain::RecvChain::from_root(root, alice);
        benchmark::DoNotOptimize(rx.open(msg));
    }
}
BENCHMARK(BM_Chain_OpenGap2000) MEDIAN;

// ---- prekeys ----

void BM_Prekey_Generate(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    for (auto _ : state) benchmark::DoNotOptimize(prekey::OneTimePrekey::generate(id, now + 3600));
}
BENCHMARK(BM_Prekey_Generate) MEDIAN;

void BM_Prekey_BundleVerify(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const auto [p, b] = prekey::OneTimePrekey::generate(id, now + 3600);
    for (auto _ : state) benchmark::DoNotOptimize(b.verify(id.public_key(), now));
}
BENCHMARK(BM_Prekey_BundleVerify) MEDIAN;

void BM_Prekey_SenderMix(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const auto [p, b] = prekey::OneTimePrekey::generate(id, now + 3600);
    for (auto _ : state) benchmark::DoNotOptimize(prekey::sender_mix(b));
}
BENCHMARK(BM_Prekey_SenderMix) MEDIAN;

void BM_Prekey_ReceiverMix(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const auto [p, b] = prekey::OneTimePrekey::generate(id, now + 3600);
    const auto sent = prekey::sender_mix(b);
    for (auto _ : state) benchmark::DoNotOptimize(prekey::receiver_mix(p, sent->header));
}
BENCHMARK(BM_Prekey_ReceiverMix) MEDIAN;

// ---- offline envelopes ----

// The AEAD and HMAC work an envelope holds: env_nonce (1 HMAC), chain step
// and message AEAD (4 HMACs), the chain AEAD over the content and the outer
// AEAD over the padded frame. A baseline for compose and ingest.
void BM_Offline_RawWork(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const ByteArray<32> key{};
    const ByteArray<12> nonce{};
    const Bytes m = content(n);
    const Bytes frame(offline::envelope_size(n, false) - 24, 0);
    const FaultCounter faults;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(crypto::hmac_sha256(key, {nonce}));
        benchmark::DoNotOptimize(crypto::seal(key, nonce, nonce, m));
        benchmark::DoNotOptimize(crypto::seal(key, nonce, nonce, frame));
    }
    faults.report(state);
}
BENCHMARK(BM_Offline_RawWork)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

// The same work as the recipient does it: the two AEADs open instead of
// seal, and the sealed frames come in turn from 512 distinct buffers, as the
// envelopes do in BM_Offline_Ingest (at 60 KiB they do not fit in cache).
void BM_Offline_RawOpenWork(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const ByteArray<32> key{};
    const ByteArray<12> nonce{};
    const Bytes m = crypto::seal(key, nonce, nonce, content(n));
    const std::vector<Bytes> frames(512, crypto::seal(key, nonce, nonce, Bytes(offline::envelope_size(n, false) - 24, 0)));
    std::size_t i = 0;
    const FaultCounter faults;
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k) benchmark::DoNotOptimize(crypto::hmac_sha256(key, {nonce}));
        benchmark::DoNotOptimize(crypto::open(key, nonce, nonce, frames[i++ % frames.size()]));
        benchmark::DoNotOptimize(crypto::open(key, nonce, nonce, m));
    }
    faults.report(state);
}
BENCHMARK(BM_Offline_RawOpenWork)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Offline_Compose(benchmark::State& state) {
    offline::SenderOffline tx(root, alice);
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    const FaultCounter faults;
    for (auto _ : state) benchmark::DoNotOptimize(tx.compose(m));
    faults.report(state);
}
BENCHMARK(BM_Offline_Compose)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Offline_Ingest(benchmark::State& state) {
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    offline::SenderOffline tx(root, alice);
    std::vector<Bytes> env;
    for (int i = 0; i < 512; ++i) env.push_back(*tx.compose(m));
    auto rx = offline::RecipientOffline(root, alice);
    std::size_t i = 0;
    const FaultCounter faults;
    for (auto _ : state) {
        if (i == env.size()) {
            state.PauseTiming();
            rx = offline::RecipientOffline(root, alice);
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(rx.ingest(env[i++]));
    }
    faults.report(state);
}
BENCHMARK(BM_Offline_Ingest)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Offline_ComposeWithBundle(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const auto [p, b] = prekey::OneTimePrekey::generate(id, now + 3600);
    offline::SenderOffline tx(root, alice);
    const Bytes m = content(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tx.compose(m, b));
}
BENCHMARK(BM_Offline_ComposeWithBundle)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

void BM_Offline_IngestWithBundle(benchmark::State& state) {
    const auto id = identity::Identity::generate();
    const auto [p, b] = prekey::OneTimePrekey::generate(id, now + 3600);
    offline::SenderOffline tx(root, alice);
    const Bytes env = *tx.compose(content(static_cast<std::size_t>(state.range(0))), b);
    for (auto _ : state) {
        state.PauseTiming();
        offline::RecipientOffline rx(root, alice);
        rx.store_prekey(p.clone());
        state.ResumeTiming();
        benchmark::DoNotOptimize(rx.ingest(env));
    }
}
BENCHMARK(BM_Offline_IngestWithBundle)->Arg(0)->Arg(1024)->Arg(61440) MEDIAN;

// ---- outbox ----

outbox::OfflineChannel channel(bool full) {
    outbox::OfflineChannel ch(root, alice, bob);
    if (!full) return ch;
    for (int i = 0; i < 256; ++i) (void)ch.queue_envelope(content(1024));
    return ch;
}

SecretBytes full_snapshot() {
    // 512 prekeys and 256 items of 1 KiB content, built through restore.
    const auto id = identity::Identity::generate();
    Bytes s;
    {
        const SecretBytes base = channel(true).snapshot();
        s.assign(base.bytes().begin(), base.bytes().begin() + 81);
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(512u >> (8 * i)));
        for (int i = 0; i < 512; ++i) {
            const auto form = prekey::OneTimePrekey::generate(id, now + 3600).first.to_bytes();
            s.insert(s.end(), form.bytes().begin(), form.bytes().end());
        }
        s.insert(s.end(), base.bytes().begin() + 81 + 4, base.bytes().end());
    }
    auto ch = outbox::OfflineChannel::restore(root, alice, bob, now, s);
    return ch->snapshot();
}

void BM_Outbox_SnapshotEmpty(benchmark::State& state) {
    const auto ch = channel(false);
    for (auto _ : state) benchmark::DoNotOptimize(ch.snapshot());
}
BENCHMARK(BM_Outbox_SnapshotEmpty) MEDIAN;

void BM_Outbox_RestoreEmpty(benchmark::State& state) {
    const SecretBytes snap = channel(false).snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(outbox::OfflineChannel::restore(root, alice, bob, now, snap.bytes()));
}
BENCHMARK(BM_Outbox_RestoreEmpty) MEDIAN;

void BM_Outbox_SnapshotFull(benchmark::State& state) {
    const SecretBytes snap = full_snapshot();
    const auto ch = outbox::OfflineChannel::restore(root, alice, bob, now, snap.bytes());
    for (auto _ : state) benchmark::DoNotOptimize(ch->snapshot());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snap.size()));
}
BENCHMARK(BM_Outbox_SnapshotFull) MEDIAN;

void BM_Outbox_RestoreFull(benchmark::State& state) {
    const SecretBytes snap = full_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(outbox::OfflineChannel::restore(root, alice, bob, now, snap.bytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snap.size()));
}
BENCHMARK(BM_Outbox_RestoreFull) MEDIAN;

}  // namespace
