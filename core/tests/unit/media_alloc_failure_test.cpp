// Media decryption when an allocation fails part-way. This binary replaces
// the global operator new so that, while armed, a request of one chosen
// size throws std::bad_alloc; every other request is served as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "quenzel_core/media.hpp"

namespace {

// 0: disarmed; otherwise the size of the request that fails.
std::atomic<std::size_t> failing_size{0};

}  // namespace

// Not inlined: the compiler would then pair the inlined free() with a
// caller's `new` and warn of a mismatch that is none (both sides are here).
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (n != 0 && n == failing_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quenzel_core;
using media::Cores;

constexpr std::size_t chunk = media::chunk_size;

// An item of one full chunk and 100 bytes: its second chunk opens to a whole
// chunk of which only 100 bytes are kept, so opening it stages the chunk in
// a buffer of chunk_size bytes, the allocation made to fail here.
struct Item {
    Bytes plain;
    media::EncryptedMedia sealed;
};

Item item() {
    Bytes plain(chunk + 100);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1) | 1;
    auto e = media::encrypt_media(plain, "", 0);
    EXPECT_TRUE(e.has_value());
    return Item{std::move(plain), std::move(*e)};
}

bool all_zero(std::span<const std::uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// A set whose digest does not match, on either core count: the first chunk
// opens into the output before the failure, and no byte of it may remain.
TEST(MediaAllocationFailure, OutputWipedWhenOpeningThrows) {
    Item it = item();
    it.sealed.manifest.content_hash[0] ^= 1;  // fails authentication, but only at the end on two cores
    for (Cores cores : {Cores::One, Cores::Two}) {
        Bytes out(it.plain.size(), 0xEE);
        failing_size = chunk;
        bool threw = false;
        try {
            (void)media::decrypt_media_into(it.sealed.manifest, std::span<const Bytes>(it.sealed.chunks), out, cores);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        failing_size = 0;
        // One core checks the digest first and refuses without opening;
        // two cores open chunk 0 and then fail on chunk 1.
        EXPECT_EQ(threw, cores == Cores::Two);
        EXPECT_TRUE(all_zero(out));
    }
}

// An authentic set on two cores: the failure still leaves no plaintext.
TEST(MediaAllocationFailure, AuthenticSetWipedWhenOpeningThrows) {
    const Item it = item();
    Bytes out(it.plain.size(), 0xEE);
    failing_size = chunk;
    EXPECT_THROW((void)media::decrypt_media_into(it.sealed.manifest, std::span<const Bytes>(it.sealed.chunks), out,
                                                 Cores::Two),
                 std::bad_alloc);
    failing_size = 0;
    EXPECT_TRUE(all_zero(out));
    // With memory back, the same call opens the set.
    const auto n = media::decrypt_media_into(it.sealed.manifest, std::span<const Bytes>(it.sealed.chunks), out,
                                             Cores::Two);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), it.plain);
}

}  // namespace
