// Media throughput beside the raw primitives it is bounded by, all in one
// run: ChaCha20-Poly1305 over 49,152-byte chunks and SHA-256 over
// 49,168-byte sealed chunks, each from libsodium and from libcrypto, plus
// small seals and opens (64 B, 1 KiB) where per-call set-up dominates. Every
// raw AEAD call builds and frees its own keyed state, as the library does.
//
// Ratios to read off one run: media encryption against BM_MediaRaw_SealHash_*
// and decryption against BM_MediaRaw_HashOpen_* (one in-cache chunk's worth
// of the same two primitives back to back); BM_MediaLib_* (the library's
// seal/open/sha256) against BM_MediaRaw_* at each size. For 64 MiB two more
// references separate the primitives from memory: the same primitives
// streamed over 64 MiB into memory allocated once (*_Stream_*), and the cost
// of a fresh 64 MiB buffer (allocation, first touch, release) on its own.
//
// The 64 MiB forms of the library stand beside those baselines: into the
// caller's storage (BM_MediaEncryptInto / BM_MediaDecryptInto, argument 1 or
// 2 cores) against the one-core stream into reused output and against the
// same primitives split over two threads (*_Stream2_*: one thread seals or
// opens, the other hashes, chunk by chunk); the returning forms against the
// stream into fresh output. Each reports `faults` (minor page faults per
// call) and `peak_MiB` (the most heap memory live at once during a call,
// beyond what was live before it, counted by the allocation hooks below;
// libcrypto's and libsodium's own small allocations and thread stacks are
// not counted).
#include <benchmark/benchmark.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 calls, as in the library
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <malloc.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "internal/media_internal.hpp"
#include "minor_faults.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/media.hpp"

// ---- heap accounting ---------------------------------------------------------

namespace heap {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* take(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (counting.load(std::memory_order_relaxed)) {
        const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                                 static_cast<std::int64_t>(malloc_usable_size(p));
        std::int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return p;
}

void give(void* p) noexcept {
    if (p == nullptr) return;
    if (counting.load(std::memory_order_relaxed)) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::take(n); }
void* operator new[](std::size_t n) { return heap::take(n); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, std::size_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::give(p); }

namespace {

// Page faults and peak heap growth of the timed loop, per iteration.
class MemoryMeter {
public:
    MemoryMeter() : faults_(quenzel_bench::minor_faults()) {
        heap::live = 0;
        heap::peak = 0;
        heap::counting = true;
    }
    void report(benchmark::State& state) {
        heap::counting = false;
        state.counters["faults"] = benchmark::Counter(static_cast<double>(quenzel_bench::minor_faults() - faults_),
                                                      benchmark::Counter::kAvgIterations);
        state.counters["peak_MiB"] = static_cast<double>(heap::peak.load()) / (1 << 20);
    }

private:
    long faults_;
};

namespace crypto = quenzel_core::crypto;
namespace media = quenzel_core::media;
using quenzel_core::Bytes;

constexpr std::array<std::uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
constexpr std::array<std::uint8_t, 24> aad{};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// ---- raw libsodium --------------------------------------------------------

void sodium_seal(std::span<const std::uint8_t> pt, std::uint8_t* out) {
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, pt.data(), pt.size(), aad.data(), aad.size(), nullptr,
                                              nonce.data(), key.data());
}

bool sodium_open(std::span<const std::uint8_t> ct, std::uint8_t* out) {
    const std::size_t n = ct.size() - 16;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ct.data(), n, ct.data() + n, aad.data(),
                                                              aad.size(), nonce.data(), key.data()) == 0;
}

void sodium_sha256(std::span<const std::uint8_t> in, std::uint8_t* out) {
    crypto_hash_sha256(out, in.data(), in.size());
}

// ---- raw libcrypto --------------------------------------------------------

const EVP_CIPHER* evp_aead() {
    static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}

void evp_seal(std::span<const std::uint8_t> pt, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex2(ctx, evp_aead(), key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out, &len, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(ctx, out + pt.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + pt.size());
    EVP_CIPHER_CTX_free(ctx);
}

bool evp_open(std::span<const std::uint8_t> ct, std::uint8_t* out) {
    const std::size_t n = ct.size() - 16;
    std::array<std::uint8_t, 16> tag{};
    std::copy_n(ct.begin() + static_cast<std::ptrdiff_t>(n), 16, tag.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex2(ctx, evp_aead(), key.data(), nonce.data(), nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx, out, &len, ct.data(), static_cast<int>(n));
    const bool ok = EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void evp_sha256(std::span<const std::uint8_t> in, std::uint8_t* out) {
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr);
}

// ---- raw benchmarks -------------------------------------------------------

using SealFn = void (*)(std::span<const std::uint8_t>, std::uint8_t*);
using OpenFn = bool (*)(std::span<const std::uint8_t>, std::uint8_t*);
using HashFn = void (*)(std::span<const std::uint8_t>, std::uint8_t*);

template <SealFn F>
void BM_Raw_Seal(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    Bytes out(pt.size() + 16);
    for (auto _ : state) {
        F(pt, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <SealFn S, OpenFn F>
void BM_Raw_Open(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    Bytes ct(pt.size() + 16);
    S(pt, ct.data());
    Bytes out(pt.size());
    for (auto _ : state) {
        if (!F(ct, out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <HashFn F>
void BM_Raw_Sha256(benchmark::State& state) {
    const Bytes in = pattern(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, 32> d{};
    for (auto _ : state) {
        F(in, d.data());
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One chunk as encryption treats it: seal 49,152 bytes, hash the sealed 49,168.
template <SealFn S, HashFn H>
void BM_Raw_SealHash(benchmark::State& state) {
    const Bytes pt = pattern(media::chunk_size);
    Bytes ct(media::sealed_chunk_size);
    std::array<std::uint8_t, 32> d{};
    for (auto _ : state) {
        S(pt, ct.data());
        H(ct, d.data());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(media::chunk_size));
}

// One chunk as decryption treats it: hash the sealed 49,168 bytes, open them.
template <SealFn S, OpenFn F, HashFn H>
void BM_Raw_HashOpen(benchmark::State& state) {
    const Bytes pt = pattern(media::chunk_size);
    Bytes ct(media::sealed_chunk_size);
    S(pt, ct.data());
    Bytes out(media::chunk_size);
    std::array<std::uint8_t, 32> d{};
    for (auto _ : state) {
        H(ct, d.data());
        if (!F(ct, out.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(d.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(media::chunk_size));
}

// The same two primitives over a whole 64 MiB item, chunk by chunk. With
// `FreshOutput` false the output is allocated and touched once outside the
// timed loop; with it true the output is allocated afresh on every
// iteration, as encrypt_media and decrypt_media must (their results are new
// byte strings): the like-for-like baseline at 64 MiB, first-touch page
// faults included.
template <bool FreshOutput>
void BM_Stream_SealHash(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = n / media::chunk_size;
    const Bytes pt = pattern(n);
    std::vector<Bytes> reused(FreshOutput ? 0 : count, Bytes(media::sealed_chunk_size, 1));
    std::array<std::uint8_t, 32> d{};
    MemoryMeter meter;
    for (auto _ : state) {
        std::vector<Bytes> fresh;
        if constexpr (FreshOutput) fresh.reserve(count);
        SHA256_CTX h;
        SHA256_Init(&h);
        for (std::size_t i = 0; i < count; ++i) {
            if constexpr (FreshOutput) fresh.emplace_back(media::sealed_chunk_size);
            std::uint8_t* c = FreshOutput ? fresh.back().data() : reused[i].data();
            evp_seal(std::span(pt).subspan(i * media::chunk_size, media::chunk_size), c);
            SHA256_Update(&h, c, media::sealed_chunk_size);
        }
        SHA256_Final(d.data(), &h);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    meter.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * media::chunk_size));
}

// `count` chunks of the pattern sealed back to back, for the opening streams.
Bytes sealed_stream(std::size_t count) {
    const Bytes pt = pattern(count * media::chunk_size);
    Bytes ct(count * media::sealed_chunk_size);
    for (std::size_t i = 0; i < count; ++i) {
        evp_seal(std::span(pt).subspan(i * media::chunk_size, media::chunk_size),
                 ct.data() + i * media::sealed_chunk_size);
    }
    return ct;
}

template <bool FreshOutput>
void BM_Stream_HashOpen(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = n / media::chunk_size;
    const Bytes ct = sealed_stream(count);
    Bytes reused(FreshOutput ? 0 : n, 1);
    std::array<std::uint8_t, 32> d{};
    MemoryMeter meter;
    for (auto _ : state) {
        evp_sha256(ct, d.data());
        Bytes fresh(FreshOutput ? n : 0);
        std::uint8_t* out = FreshOutput ? fresh.data() : reused.data();
        for (std::size_t i = 0; i < count; ++i) {
            const auto c = std::span(ct).subspan(i * media::sealed_chunk_size, media::sealed_chunk_size);
            if (!evp_open(c, out + i * media::chunk_size)) state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(d.data());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    meter.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * media::chunk_size));
}

// The same primitives over 64 MiB on two threads into output allocated once:
// the thread started per call, as the library's two-core form does. For
// encryption this thread seals chunk after chunk while the other hashes each
// sealed chunk once it is done; for decryption the other thread hashes and
// this one opens each chunk once it is hashed.
template <class Lead, class Trail>
void pipeline(std::size_t count, Lead lead, Trail trail, bool lead_here) {
    std::atomic<std::uint32_t> done{0};
    const auto lead_loop = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            lead(i);
            done.fetch_add(1, std::memory_order_release);
            done.notify_one();
        }
    };
    const auto trail_loop = [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t d = done.load(std::memory_order_acquire); d <= i; d = done.load(std::memory_order_acquire))
                done.wait(d, std::memory_order_acquire);
            trail(i);
        }
    };
    std::thread other(lead_here ? std::function<void()>(trail_loop) : std::function<void()>(lead_loop));
    if (lead_here) {
        lead_loop();
    } else {
        trail_loop();
    }
    other.join();
}

// The timed loop of a two-thread stream over `count` sealed chunks laid
// back to back at `sealed`: this thread runs work(i) (seal or open chunk i),
// the other hashes sealed chunk i, after the work when sealing and before it
// when opening.
template <class Work>
void time_stream2(benchmark::State& state, std::size_t count, const std::uint8_t* sealed, Work work, bool hash_first) {
    std::array<std::uint8_t, 32> d{};
    MemoryMeter meter;
    for (auto _ : state) {
        SHA256_CTX h;
        SHA256_Init(&h);
        const auto hash = [&](std::size_t i) {
            SHA256_Update(&h, sealed + i * media::sealed_chunk_size, media::sealed_chunk_size);
        };
        if (hash_first) {
            pipeline(count, hash, work, false);
        } else {
            pipeline(count, work, hash, true);
        }
        SHA256_Final(d.data(), &h);
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    meter.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * media::chunk_size));
}

void BM_Stream2_SealHash(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = n / media::chunk_size;
    const Bytes pt = pattern(n);
    Bytes out(count * media::sealed_chunk_size, 1);
    const auto seal = [&](std::size_t i) {
        evp_seal(std::span(pt).subspan(i * media::chunk_size, media::chunk_size), out.data() + i * media::sealed_chunk_size);
    };
    time_stream2(state, count, out.data(), seal, false);
}

void BM_Stream2_HashOpen(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = n / media::chunk_size;
    const Bytes ct = sealed_stream(count);
    Bytes out(n, 1);
    const auto open = [&](std::size_t i) {
        const auto c = std::span(ct).subspan(i * media::sealed_chunk_size, media::sealed_chunk_size);
        if (!evp_open(c, out.data() + i * media::chunk_size)) state.SkipWithError("open failed");
    };
    time_stream2(state, count, ct.data(), open, true);
}

// A fresh buffer of the item's size, first touched and released.
void BM_FreshBuffer(benchmark::State& state) {
    for (auto _ : state) {
        Bytes b(static_cast<std::size_t>(state.range(0)));
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- the library ----------------------------------------------------------

void BM_Crypto_Seal(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    Bytes out;
    out.reserve(pt.size() + 16);
    for (auto _ : state) {
        out.clear();
        crypto::seal_append(key, nonce, aad, pt, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crypto_Open(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    const Bytes ct = crypto::seal(key, nonce, aad, pt);
    Bytes out(pt.size());
    for (auto _ : state) {
        if (!crypto::open_into(key, nonce, aad, ct, out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Crypto_Sha256(benchmark::State& state) {
    const Bytes in = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto d = crypto::sha256({in});
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::array<std::uint8_t, 16> media_id{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The timed loop of the library's media calls over an item of range(0)
// bytes, with the memory meter around it.
template <class Call>
void time_media(benchmark::State& state, Call call) {
    MemoryMeter meter;
    for (auto _ : state) {
        call();
        benchmark::ClobberMemory();
    }
    meter.report(state);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MediaEncrypt(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    time_media(state, [&] {
        auto r = media::internal::encrypt_media_with(quenzel_core::SecretArray<32>(key), media_id, pt, "video/mp4",
                                                     1'700'003'600);
        if (!r) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(r->chunks.data());
    });
}

// The item the decryption benchmarks open, sealed with the fixed key and id.
std::expected<media::EncryptedMedia, media::MediaError> sealed_item(benchmark::State& state, const Bytes& pt) {
    auto r = media::internal::encrypt_media_with(quenzel_core::SecretArray<32>(key), media_id, pt, "video/mp4",
                                                 1'700'003'600);
    if (!r) state.SkipWithError("encrypt failed");
    return r;
}

void BM_MediaDecrypt(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    const auto r = sealed_item(state, pt);
    if (!r) return;
    time_media(state, [&] {
        auto out = media::decrypt_media(r->manifest, r->chunks);
        if (!out || out->size() != pt.size()) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out->data());
    });
}

media::Cores cores_of(const benchmark::State& state) {
    return state.range(1) == 2 ? media::Cores::Two : media::Cores::One;
}

// Into storage the caller allocated (and first touched) once.
void BM_MediaEncryptInto(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    Bytes out(media::sealed_size(pt.size()), 1);
    time_media(state, [&] {
        auto m = media::internal::encrypt_media_into_with(quenzel_core::SecretArray<32>(key), media_id, pt,
                                                          "video/mp4", 1'700'003'600, out, cores_of(state));
        if (!m) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_MediaDecryptInto(benchmark::State& state) {
    const Bytes pt = pattern(static_cast<std::size_t>(state.range(0)));
    const auto r = sealed_item(state, pt);
    if (!r) return;
    Bytes out(pt.size(), 1);
    time_media(state, [&] {
        auto n = media::decrypt_media_into(r->manifest, r->chunks, out, cores_of(state));
        if (!n || *n != pt.size()) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    });
}

constexpr std::int64_t chunk = static_cast<std::int64_t>(media::chunk_size);
constexpr std::int64_t sealed = static_cast<std::int64_t>(media::sealed_chunk_size);

#define QZ_REPS Repetitions(5)->ReportAggregatesOnly(true)
// Message sizes around the library's switch between the two AEAD backends.
#define QZ_SIZES Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(chunk)

BENCHMARK(BM_Raw_Seal<sodium_seal>)->Name("BM_MediaRaw_Seal_Sodium")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Raw_Seal<evp_seal>)->Name("BM_MediaRaw_Seal_OpenSSL")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Raw_Open<sodium_seal, sodium_open>)->Name("BM_MediaRaw_Open_Sodium")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Raw_Open<sodium_seal, evp_open>)->Name("BM_MediaRaw_Open_OpenSSL")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Raw_Sha256<sodium_sha256>)->Name("BM_MediaRaw_Sha256_Sodium")->Arg(sealed)->QZ_REPS;
BENCHMARK(BM_Raw_Sha256<evp_sha256>)->Name("BM_MediaRaw_Sha256_OpenSSL")->Arg(sealed)->QZ_REPS;
BENCHMARK(BM_Raw_SealHash<sodium_seal, sodium_sha256>)->Name("BM_MediaRaw_SealHash_Sodium")->QZ_REPS;
BENCHMARK(BM_Raw_SealHash<evp_seal, evp_sha256>)->Name("BM_MediaRaw_SealHash_OpenSSL")->QZ_REPS;
BENCHMARK(BM_Raw_HashOpen<sodium_seal, sodium_open, sodium_sha256>)->Name("BM_MediaRaw_HashOpen_Sodium")->QZ_REPS;
BENCHMARK(BM_Raw_HashOpen<sodium_seal, evp_open, evp_sha256>)->Name("BM_MediaRaw_HashOpen_OpenSSL")->QZ_REPS;
BENCHMARK(BM_Crypto_Seal)->Name("BM_MediaLib_Seal")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Crypto_Open)->Name("BM_MediaLib_Open")->QZ_SIZES->QZ_REPS;
BENCHMARK(BM_Crypto_Sha256)->Name("BM_MediaLib_Sha256")->Arg(sealed)->QZ_REPS;
BENCHMARK(BM_Stream_SealHash<false>)->Name("BM_MediaRaw_Stream_SealHash_OpenSSL")->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_Stream_HashOpen<false>)->Name("BM_MediaRaw_Stream_HashOpen_OpenSSL")->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_Stream_SealHash<true>)->Name("BM_MediaRaw_Stream_SealHash_FreshOutput_OpenSSL")->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_Stream_HashOpen<true>)->Name("BM_MediaRaw_Stream_HashOpen_FreshOutput_OpenSSL")->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_FreshBuffer)->Name("BM_MediaRaw_FreshBuffer")->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
// Two threads: wall-clock time, the CPU time of the timing thread alone
// would flatter them. Read them against each other and against the one-core
// forms' wall-clock figures.
BENCHMARK(BM_Stream2_SealHash)->Name("BM_MediaRaw_Stream2_SealHash_OpenSSL")->Arg(1 << 26)->UseRealTime()->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_Stream2_HashOpen)->Name("BM_MediaRaw_Stream2_HashOpen_OpenSSL")->Arg(1 << 26)->UseRealTime()->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaEncryptInto)->Args({1 << 26, 1})->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaDecryptInto)->Args({1 << 26, 1})->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaEncryptInto)->Args({1 << 26, 2})->UseRealTime()->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaDecryptInto)->Args({1 << 26, 2})->UseRealTime()->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaEncrypt)->Arg(1 << 20)->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;
BENCHMARK(BM_MediaDecrypt)->Arg(1 << 20)->Arg(1 << 26)->Unit(benchmark::kMillisecond)->QZ_REPS;

}  // namespace
