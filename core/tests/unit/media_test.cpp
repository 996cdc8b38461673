/*
 * Tests chunked media encryption and decryption: plaintext is cut into fixed-size slices, each
 * sealed with a nonce and associated data bound to the item's id, index and count, and a manifest
 * carries the key, id, size, count, SHA-256 of all chunks, media type and expiry. Helpers encrypt
 * under a fixed key and id through the internal entry point, so outputs are deterministic and
 * comparable. They also seal single chunks by hand and build manifests whose digest matches any
 * chosen chunks, so the chunk authentication itself can be exercised. The tests cover the
 * caller-storage forms on one and two cores, size and media-type limits, refusal of altered items
 * with no plaintext left behind, and the manifest's byte form.
 */
#include "quenzel_core/media.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/media_internal.hpp"
#include "quenzel_core/fault.hpp"
#include "vectors.hpp"

using namespace quenzel_core;
using media::EncryptedMedia;
using media::Manifest;
using media::MediaError;

namespace {

constexpr std::size_t chunk = media::chunk_size;
constexpr std::size_t sealed = media::sealed_chunk_size;

// Never 0 at a multiple of 256 and rarely 0 elsewhere, so zero fill shows.
Bytes plaintext_of(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    // The | 1 makes every byte odd. The fill 0xEE and zero are even, so a surviving plaintext byte
    // can be told apart. Example: seed 1 gives 1 at i = 0 and 133 at i = 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed) | 1;
    return b;
}

constexpr ByteArray<32> fixed_key = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                     0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                     0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
// With the key above, this id makes encrypt_fixed and seal_chunk deterministic, so equal inputs
// give equal chunks.
constexpr ByteArray<16> fixed_id = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// Throws on refusal, so callers may pass only inputs that encryption accepts.
EncryptedMedia encrypt_fixed(ByteView pt, std::string_view mime = "image/png", std::uint64_t expiry = 1'700'003'600) {
    auto r = media::internal::encrypt_media_with(SecretArray<32>(fixed_key), fixed_id, pt, mime, expiry);
    if (!r) throw std::runtime_error("encrypt_media_with refused");
    return std::move(*r);
}

ByteArray<32> digest_of(const std::vector<Bytes>& chunks) {
    crypto::Sha256 h;
    for (const Bytes& c : chunks) h.update(c);
    return h.finish();
}

// A chunk sealed by hand under the fixed key and id, at any index and count,
// from a plaintext of any length.
Bytes seal_chunk(ByteView pt, std::uint32_t index, std::uint32_t count) {
    // The associated data binds both the index and the count. A chunk sealed for index 0 of 2 does
    // not open as index 0 of 3.
    const auto nonce = media::internal::chunk_nonce(fixed_key, fixed_id, index);
    const auto aad = media::internal::chunk_aad(fixed_id, index, count);
    return crypto::seal(fixed_key, nonce, aad, pt);
}

// The count and digest always match the given chunks. The caller picks real_size, which lets tests
// probe the size bound separately.
Manifest manifest_for(const std::vector<Bytes>& chunks, std::uint64_t real_size) {
    Manifest m;
    m.media_id = fixed_id;
    m.file_key = SecretArray<32>(fixed_key);
    m.mime = "image/png";
    m.real_size = real_size;
    m.chunk_count = static_cast<std::uint32_t>(chunks.size());
    m.content_hash = digest_of(chunks);
    return m;
}

template <class T>
std::string error_name(const std::expected<T, MediaError>& r) {
    // Turns a result into one comparable string: "ok" or the error's name.
    return r ? "ok" : std::string(media::to_string(r.error()));
}

// The chunks of sealed bytes laid back to back, as views.
std::vector<ByteView> views_of(ByteView all) {
    std::vector<ByteView> v;
    // A final piece shorter than a sealed chunk is kept at its own length. For example, 2 * sealed
    // + 5 bytes give views of sealed, sealed and 5 bytes.
    for (std::size_t at = 0; at < all.size(); at += sealed) v.push_back(all.subspan(at, std::min(sealed, all.size() - at)));
    return v;
}

Bytes concat(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
}

constexpr std::uint8_t untouched = 0xEE;  // caller storage is pre-filled with this
// Each into test runs on both core counts, since their order of work differs.
constexpr media::Cores both_cores[] = {media::Cores::One, media::Cores::Two};

TEST(Media, ErrorNames) {
    EXPECT_EQ(media::to_string(MediaError::TooLarge), "TooLarge");
    EXPECT_EQ(media::to_string(MediaError::Corrupt), "Corrupt");
    EXPECT_EQ(media::to_string(MediaError::InvalidMime), "InvalidMime");
    EXPECT_EQ(media::to_string(MediaError::OutputTooSmall), "OutputTooSmall");
}

// The caller-storage forms, on one core and on two, write exactly the bytes
// of the returning forms and nothing past them.
TEST(Media, IntoFormsMatchReturningForms) {
    // Sizes: empty, one byte, exactly one chunk, one byte over, and three chunks with a short last
    // one.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, chunk, chunk + 1, 3 * chunk - 5}) {
        const Bytes pt = plaintext_of(size);
        const EncryptedMedia ref = encrypt_fixed(pt);
        const Bytes ref_sealed = concat(ref.chunks);
        ASSERT_EQ(media::sealed_size(size), ref_sealed.size()) << size;
        for (const media::Cores cores : both_cores) {
            const auto where = ::testing::Message() << size << " bytes, cores " << static_cast<int>(cores);
            // Seven spare bytes past the needed length must still hold 0xEE afterwards, showing
            // the into form writes no further.
            Bytes out(ref_sealed.size() + 7, untouched);
            const auto m = media::internal::encrypt_media_into_with(SecretArray<32>(fixed_key), fixed_id, pt,
                                                                    "image/png", 1'700'003'600, out, cores);
            ASSERT_TRUE(m.has_value()) << where;
            // Manifests are compared through their byte forms.
            EXPECT_TRUE(m->to_bytes() == ref.manifest.to_bytes()) << where;
            EXPECT_TRUE(std::equal(ref_sealed.begin(), ref_sealed.end(), out.begin())) << where;
            EXPECT_EQ(Bytes(out.end() - 7, out.end()), Bytes(7, untouched)) << where;

            Bytes back(size + 7, untouched);
            const auto views = views_of(ByteView(out).first(ref_sealed.size()));
            // The views cover exactly the sealed bytes. The returned count is the plaintext length
            // written, not the storage length.
            ASSERT_EQ(media::decrypt_media_into(*m, views, back, cores).value(), size) << where;
            EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(size)), pt) << where;
            EXPECT_EQ(Bytes(back.end() - 7, back.end()), Bytes(7, untouched)) << where;
            Bytes from_chunks(size);
            // Decryption also accepts the returning form's vector of chunks, not only views.
            ASSERT_EQ(media::decrypt_media_into(ref.manifest, ref.chunks, from_chunks, cores).value(), size) << where;
            EXPECT_EQ(from_chunks, pt) << where;
        }
    }
    // The drawing form round-trips too.
    const Bytes pt = plaintext_of(2 * chunk + 3);
    // The drawing form picks its own key and id, so only a round trip can be checked. The storage
    // is sized exactly to sealed_size.
    Bytes out(media::sealed_size(pt.size()));
    const auto m = media::encrypt_media_into(pt, "video/mp4", 7, out, media::Cores::Two);
    ASSERT_TRUE(m.has_value());
    Bytes back(pt.size());
    ASSERT_EQ(media::decrypt_media_into(*m, views_of(out), back).value(), pt.size());
    EXPECT_EQ(back, pt);
}

// Storage one byte short of the result is refused, before anything is
// drawn, written or opened; storage of exactly the result's length is taken.
TEST(Media, IntoFormsRefuseShortStorage) {
    const Bytes pt = plaintext_of(chunk + 1);
    const EncryptedMedia ref = encrypt_fixed(pt);
    const std::size_t need = media::sealed_size(pt.size());
    for (const media::Cores cores : both_cores) {
        Bytes out(need, untouched);
        // One byte short of sealed_size.
        const auto short_out = std::span(out).first(need - 1);
        EXPECT_EQ(error_name(media::encrypt_media_into(pt, "image/png", 0, short_out, cores)), "OutputTooSmall");
        EXPECT_EQ(error_name(media::internal::encrypt_media_into_with(SecretArray<32>(fixed_key), fixed_id, pt,
                                                                      "image/png", 0, short_out, cores)),
                  "OutputTooSmall");
        // Neither refusal wrote anything, so the short-storage check comes before any chunk is
        // sealed.
        EXPECT_EQ(out, Bytes(need, untouched));
        // Storage of exactly sealed_size is accepted.
        EXPECT_TRUE(media::encrypt_media_into(pt, "image/png", 0, out, cores).has_value());

        Bytes back(pt.size(), untouched);
        const auto short_back = std::span(back).first(pt.size() - 1);
        EXPECT_EQ(error_name(media::decrypt_media_into(ref.manifest, ref.chunks, short_back, cores)), "OutputTooSmall");
        // A refused decryption also leaves the storage untouched.
        EXPECT_EQ(back, Bytes(pt.size(), untouched));
        EXPECT_EQ(media::decrypt_media_into(ref.manifest, ref.chunks, back, cores).value(), pt.size());
    }
}

// Chunk counts at the chunk boundaries; every chunk is full size and the item
// round-trips with its media type and expiry carried unchanged.
TEST(Media, ChunkCountsAndRoundTrip) {
    struct Case {
        std::size_t size;
        std::uint32_t chunks;
    };
    // The count is the size divided by chunk, rounded up, with at least one chunk. So 0 and chunk
    // both give 1, and chunk + 1 gives 2.
    const Case cases[] = {{0, 1},         {1, 1},         {4'999, 1},         {chunk - 1, 1},
                          {chunk, 1},     {chunk + 1, 2}, {2 * chunk, 2},     {2 * chunk + 1, 3}};
    for (const auto& c : cases) {
        const Bytes pt = plaintext_of(c.size);
        auto r = media::encrypt_media(pt, "video/mp4", 42);
        ASSERT_TRUE(r.has_value()) << c.size;
        const Manifest& m = r->manifest;
        EXPECT_EQ(m.chunk_count, c.chunks) << c.size;
        EXPECT_EQ(m.real_size, c.size);
        EXPECT_EQ(m.mime, "video/mp4");
        EXPECT_EQ(m.expiry, 42u);
        ASSERT_EQ(r->chunks.size(), c.chunks) << c.size;
        // The last chunk is zero-filled to a full slice, so even a short item seals to whole
        // sealed-size chunks.
        for (const Bytes& ch : r->chunks) EXPECT_EQ(ch.size(), sealed) << c.size;
        EXPECT_EQ(m.content_hash, digest_of(r->chunks));
        const auto back = media::decrypt_media(m, r->chunks);
        ASSERT_TRUE(back.has_value()) << c.size;
        EXPECT_EQ(*back, pt) << c.size;
    }
}

// The chunk format recomputed from its definition with libsodium alone:
// nonce = HMAC-SHA-256(key, label || id || i BE)[0..12], aad = id || i BE ||
// count BE, each chunk the AEAD of its 49,152-byte slice (the last one
// zero-filled), content_hash the SHA-256 of all chunks.
TEST(Media, ChunkFormatRecomputedIndependently) {
    // chunk + 1 bytes give two chunks.
    const Bytes pt = plaintext_of(chunk + 1);  // second chunk: one byte, then zero fill
    const EncryptedMedia r = encrypt_fixed(pt);
    ASSERT_EQ(r.chunks.size(), 2u);
    const std::string label = "quenzel/v1/media/chunk-nonce";
    Bytes all;
    for (std::uint32_t i = 0; i < 2; ++i) {
        Bytes msg(label.begin(), label.end());
        msg.insert(msg.end(), fixed_id.begin(), fixed_id.end());
        // The index as four big-endian bytes. Writing only the low byte is enough here because i
        // is 0 or 1.
        const Bytes be = {0, 0, 0, static_cast<std::uint8_t>(i)};
        msg.insert(msg.end(), be.begin(), be.end());
        ByteArray<32> mac{};
        crypto_auth_hmacsha256_state st;
        crypto_auth_hmacsha256_init(&st, fixed_key.data(), fixed_key.size());
        crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
        crypto_auth_hmacsha256_final(&st, mac.data());

        Bytes aad(fixed_id.begin(), fixed_id.end());
        // Associated data: the id, then the index and the count 2, each as four big-endian bytes.
        aad.insert(aad.end(), {0, 0, 0, static_cast<std::uint8_t>(i), 0, 0, 0, 2});
        Bytes slice(chunk, 0);
        // Copies this chunk's slice of pt. The rest of the slice stays zero, giving the fill of
        // the last chunk.
        std::copy(pt.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                  pt.begin() + static_cast<std::ptrdiff_t>(std::min(pt.size(), (i + 1) * chunk)), slice.begin());
        Bytes expect(sealed);
        unsigned long long len = 0;
        // The IETF construction reads its 12-byte nonce from the start of the HMAC, which is the
        // nonce rule in the comment above.
        crypto_aead_chacha20poly1305_ietf_encrypt(expect.data(), &len, slice.data(), slice.size(), aad.data(),
                                                  aad.size(), nullptr, mac.data(), fixed_key.data());
        EXPECT_EQ(r.chunks[i], expect) << "chunk " << i;
        all.insert(all.end(), expect.begin(), expect.end());
    }
    ByteArray<32> hash{};
    // content_hash covers the sealed chunks, not the plaintext.
    crypto_hash_sha256(hash.data(), all.data(), all.size());
    EXPECT_EQ(r.manifest.content_hash, hash);
}

// Limits are inclusive and checked before anything else; a media type
// must also be strict UTF-8, so that every manifest encryption makes has a
// byte form that parses. Each accepted one round-trips through that form.
TEST(Media, LimitsAndMediaTypes) {
    const std::string euro22 = [] {
        std::string s;
        // The limit counts bytes, not characters: 22 characters of 3 bytes are 66 bytes, over 64.
        for (int i = 0; i < 22; ++i) s += "\xE2\x82\xAC";  // 22 three-byte characters, 66 bytes
        return s;
    }();
    struct Case {
        const char* name;
        std::size_t size;
        std::string mime;
        const char* result;  // "ok" or the error's name
    };
    // The 64-byte limit is inclusive. The media type is checked for UTF-8 validity, and the size
    // limit is max_media_size.
    const Case cases[] = {
        {"empty mime", 10, "", "ok"},
        {"64 ASCII bytes", 10, std::string(64, 'm'), "ok"},
        {"65 bytes", 10, std::string(65, 'm'), "TooLarge"},
        {"22 three-byte characters", 10, euro22, "TooLarge"},
        {"FF", 10, "\xFF", "InvalidMime"},
        {"C3 A9", 10, "\xC3\xA9", "ok"},
        {"ED A0 80 (a surrogate)", 10, "\xED\xA0\x80", "InvalidMime"},
        {"C0 AF (an overlong '/')", 10, "image\xC0\xAFpng", "InvalidMime"},
        {"E0 80 AF (an overlong '/')", 10, "\xE0\x80\xAF", "InvalidMime"},
        {"a cut two-byte form", 10, "caf\xC3", "InvalidMime"},
        {"64 MiB + 1", media::max_media_size + 1, "image/png", "TooLarge"},
    };
    for (const auto& c : cases) {
        const Bytes pt(c.size, 0x5a);
        const auto r = media::encrypt_media(pt, c.mime, 0);
        const auto twin = media::internal::encrypt_media_with(SecretArray<32>(fixed_key), fixed_id, pt, c.mime, 0);
        // Encryption with a drawn key and with the fixed key must give the same verdict.
        EXPECT_EQ(r ? "ok" : media::to_string(r.error()), c.result) << c.name;
        EXPECT_EQ(twin ? "ok" : media::to_string(twin.error()), c.result) << c.name;
        // Into caller storage: the same results, and a refused item is refused
        // for itself even when the storage (none here) is too small as well.
        Bytes into(c.result == std::string_view("ok") ? media::sealed_size(c.size) : 0);
        EXPECT_EQ(error_name(media::encrypt_media_into(pt, c.mime, 0, into)), c.result) << c.name;
        if (!r) continue;
        // Every accepted item must serialise, parse back to the same type, and re-serialise to
        // identical bytes.
        const auto form = r->manifest.to_bytes();
        ASSERT_TRUE(form.has_value()) << c.name;
        const auto back = Manifest::from_bytes(form->bytes());
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_EQ(back->mime, c.mime) << c.name;
        EXPECT_TRUE(back->to_bytes() == form) << c.name;
        EXPECT_EQ(media::decrypt_media(*back, r->chunks).value(), pt) << c.name;
    }
}

TEST(Media, LargestItemSlow) {
    const Bytes pt = plaintext_of(media::max_media_size, 9);
    auto r = media::encrypt_media(pt, "video/mp4", 0);
    ASSERT_TRUE(r.has_value());
    // max_media_size fills exactly max_chunks chunks.
    EXPECT_EQ(r->manifest.chunk_count, media::max_chunks);
    EXPECT_EQ(r->chunks.size(), media::max_chunks);
    const auto back = media::decrypt_media(r->manifest, r->chunks);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == pt);
}

TEST(Media, FreshKeyAndIdEachTime) {
    const Bytes pt = plaintext_of(1000);
    const auto a = media::encrypt_media(pt, "image/png", 0);
    const auto b = media::encrypt_media(pt, "image/png", 0);
    ASSERT_TRUE(a && b);
    // Two encryptions of the same input draw a fresh id and key, so the chunks and the digest
    // differ too.
    EXPECT_NE(a->manifest.media_id, b->manifest.media_id);
    EXPECT_FALSE(a->manifest.file_key == b->manifest.file_key);
    EXPECT_NE(a->chunks, b->chunks);
    EXPECT_NE(a->manifest.content_hash, b->manifest.content_hash);
}

// Any flipped bit is caught by the digest; with the digest recomputed over
// the altered chunks it is caught by the chunk's authentication instead.
TEST(Media, BitFlipsAreCorrupt) {
    const Bytes pt = plaintext_of(chunk + 300);
    const EncryptedMedia r = encrypt_fixed(pt);
    // Byte positions at both ends of a sealed chunk, around offset chunk, and every 997 bytes from
    // byte 3.
    std::vector<std::size_t> positions = {0, 1, chunk - 1, chunk, sealed - 1};
    for (std::size_t p = 3; p < sealed; p += 997) positions.push_back(p);
    for (std::size_t which = 0; which < r.chunks.size(); ++which) {
        for (std::size_t pos : positions) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<Bytes> chunks = r.chunks;
                chunks[which][pos] ^= static_cast<std::uint8_t>(1u << bit);
                EXPECT_EQ(error_name(media::decrypt_media(r.manifest, chunks)), "Corrupt")
                    << "chunk " << which << " byte " << pos << " bit " << bit;
                // Rehashing is checked only for bits 0 and 7 of each byte, which bounds the test's
                // run time.
                if (bit != 0 && bit != 7) continue;  // rehashed: two bits per byte are enough
                Manifest m = r.manifest.clone();
                // With the digest matching the flipped chunks, only the chunk's own authentication
                // can refuse.
                m.content_hash = digest_of(chunks);
                EXPECT_EQ(error_name(media::decrypt_media(m, chunks)), "Corrupt")
                    << "rehashed chunk " << which << " byte " << pos << " bit " << bit;
            }
        }
    }
}

// Alterations of a three-chunk item (third chunk partly filled). "rehash"
// rows recompute content_hash so that the chunk authentication must refuse.
TEST(Media, AlteredItemsAreCorrupt) {
    const Bytes pt = plaintext_of(2 * chunk + 5);
    const EncryptedMedia r = encrypt_fixed(pt);
    ASSERT_EQ(r.chunks.size(), 3u);
    using Alter = std::function<void(Manifest&, std::vector<Bytes>&)>;
    struct Case {
        const char* name;
        Alter alter;
        bool rehash;
    };
    // Lowering the count to 2 and real_size to 2 * chunk keeps the size bound and digest
    // consistent, yet each chunk was sealed for a count of 3. An extra copy of chunk 0 fails at
    // index 3. 3 * chunk + 1 is one byte over what three chunks can hold.
    const Case cases[] = {
        {"one chunk missing", [](Manifest&, std::vector<Bytes>& c) { c.pop_back(); }, false},
        {"one chunk missing, count lowered", [](Manifest& m, std::vector<Bytes>& c) { c.pop_back(); --m.chunk_count; m.real_size = 2 * chunk; }, true},
        {"one chunk extra", [](Manifest&, std::vector<Bytes>& c) { c.push_back(c[0]); }, false},
        {"one chunk extra, count raised", [](Manifest& m, std::vector<Bytes>& c) { c.push_back(c[0]); ++m.chunk_count; }, true},
        {"two chunks swapped", [](Manifest&, std::vector<Bytes>& c) { std::swap(c[0], c[1]); }, false},
        {"two chunks swapped", [](Manifest&, std::vector<Bytes>& c) { std::swap(c[0], c[1]); }, true},
        {"chunk cut by one byte", [](Manifest&, std::vector<Bytes>& c) { c[2].pop_back(); }, true},
        {"chunk shorter than a tag", [](Manifest&, std::vector<Bytes>& c) { c[1].resize(15); }, true},
        {"chunk empty", [](Manifest&, std::vector<Bytes>& c) { c[2].clear(); }, true},
        {"content_hash changed", [](Manifest& m, std::vector<Bytes>&) { m.content_hash[31] ^= 1; }, false},
        {"real_size one over the bound", [](Manifest& m, std::vector<Bytes>&) { m.real_size = 3 * chunk + 1; }, false},
        {"media_id changed", [](Manifest& m, std::vector<Bytes>&) { m.media_id[0] ^= 1; }, false},
        {"file_key changed", [](Manifest& m, std::vector<Bytes>&) { m.file_key.mutable_bytes()[31] ^= 0x80; }, false},
    };
    for (const auto& c : cases) {
        Manifest m = r.manifest.clone();
        std::vector<Bytes> chunks = r.chunks;
        c.alter(m, chunks);
        // Rehashed rows get a matching digest, so the refusal must come from the chunk
        // authentication or a length check.
        if (c.rehash) m.content_hash = digest_of(chunks);
        EXPECT_EQ(error_name(media::decrypt_media(m, chunks)), "Corrupt") << c.name << (c.rehash ? " (rehashed)" : "");
        // Into caller storage: the same refusal, and no plaintext left in the
        // storage even when earlier chunks had opened into it (plaintext
        // bytes are odd, the fill and the wipe even).
        for (const media::Cores cores : both_cores) {
            // The storage is one byte longer than three full chunks and filled with the even 0xEE.
            Bytes out(3 * chunk + 1, untouched);
            EXPECT_EQ(error_name(media::decrypt_media_into(m, chunks, out, cores)), "Corrupt")
                << c.name << (c.rehash ? " (rehashed)" : "") << ", cores " << static_cast<int>(cores);
            // Every byte must be even, either the fill or the wipe. An odd byte would be plaintext
            // left from a chunk that opened before the refusal.
            EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b % 2 == 0; }))
                << c.name << (c.rehash ? " (rehashed)" : "") << ", cores " << static_cast<int>(cores);
        }
    }
}

// Changes decryption does not care about, and real_size within its bound.
TEST(Media, AcceptedManifestChanges) {
    const Bytes pt = plaintext_of(2 * chunk + 5);
    const EncryptedMedia r = encrypt_fixed(pt);
    Bytes padded = pt;
    // Three full chunks of output: pt followed by the last chunk's zero fill, which shows once
    // real_size reaches the bound.
    padded.resize(3 * chunk, 0);
    struct Case {
        const char* name;
        std::function<void(Manifest&)> alter;
        Bytes expect;
    };
    // The media type and expiry do not affect decryption. real_size only cuts the output, down to
    // zero or up to the bound of 3 * chunk.
    const Case cases[] = {
        {"mime changed", [](Manifest& m) { m.mime = "text/plain"; }, pt},
        {"expiry changed", [](Manifest& m) { m.expiry = 0; }, pt},
        {"real_size lowered to 5", [](Manifest& m) { m.real_size = 5; }, Bytes(pt.begin(), pt.begin() + 5)},
        {"real_size 0", [](Manifest& m) { m.real_size = 0; }, Bytes{}},
        {"real_size at the bound", [](Manifest& m) { m.real_size = 3 * chunk; }, padded},
    };
    for (const auto& c : cases) {
        Manifest m = r.manifest.clone();
        c.alter(m);
        const auto out = media::decrypt_media(m, r.chunks);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(*out, c.expect) << c.name;
    }
}

TEST(Media, ChunkCountLimits) {
    // 1,367 matching (empty) chunks: refused, before any chunk is hashed or
    // opened (ChunkCountCapSlow shows the cap alone refusing them).
    const std::vector<Bytes> many(media::max_chunks + 1);
    EXPECT_EQ(error_name(media::decrypt_media(manifest_for(many, 0), many)), "Corrupt");

    // No chunks at all: the digest of nothing decrypts to nothing; any other
    // digest (101 zero bytes parse to an all-zero one) is refused.
    Manifest none = manifest_for({}, 0);
    const auto empty = media::decrypt_media(none, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Any digest other than the one over no input is refused, even for an empty item.
    none.content_hash = {};
    EXPECT_EQ(error_name(media::decrypt_media(none, {})), "Corrupt");
}

// The count cap is the only check that refuses 1,367 chunks correctly sealed
// for a count of 1,367, with a manifest whose size bound and digest match;
// 1,366 such chunks decrypt.
TEST(Media, ChunkCountCapSlow) {
    const Bytes pt = plaintext_of(chunk, 4);
    // At max_chunks and one above it, every chunk is sealed for its index and that count.
    // real_size = count * chunk sits at the bound, and is computed in 64 bits so the product
    // cannot wrap.
    for (const std::uint32_t count : {media::max_chunks, media::max_chunks + 1}) {
        std::vector<Bytes> chunks;
        chunks.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) chunks.push_back(seal_chunk(pt, i, count));
        const auto out = media::decrypt_media(manifest_for(chunks, std::uint64_t{count} * chunk), chunks);
        EXPECT_EQ(error_name(out), count <= media::max_chunks ? "ok" : "Corrupt") << count;
    }
}

// Chunks need not be full size: the output is their opened concatenation,
// cut to real_size, and never larger than real_size however long a chunk is.
TEST(Media, ChunksOfOtherLengths) {
    const Bytes big = plaintext_of(3 * chunk, 3);
    const Bytes small = plaintext_of(10, 5);
    const Bytes full = plaintext_of(chunk, 7);
    {
        // One chunk sealed from three chunks' worth of plaintext. With real_size 10 the output is
        // 10 bytes, and its capacity stays below chunk, so the output buffer is not sized by the
        // chunk's length.
        const std::vector<Bytes> chunks = {seal_chunk(big, 0, 1)};
        const auto out = media::decrypt_media(manifest_for(chunks, 10), chunks);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, Bytes(big.begin(), big.begin() + 10));
        EXPECT_LT(out->capacity(), chunk);
    }
    {
        // A 10-byte chunk, then a full one. real_size 2 * chunk is within the bound, but the
        // output is only 10 + chunk bytes: real_size cuts the output and never pads it.
        const std::vector<Bytes> chunks = {seal_chunk(small, 0, 2), seal_chunk(full, 1, 2)};
        Bytes expect = small;
        expect.insert(expect.end(), full.begin(), full.end());
        const auto out = media::decrypt_media(manifest_for(chunks, 2 * chunk), chunks);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, expect);
    }
}

// ---- manifest byte form ---------------------------------------------------

Bytes manifest_bytes(std::size_t total, std::uint8_t mime_len, const Bytes& mime = {}) {
    Bytes b(total, 0);
    if (total > 100) b[100] = mime_len;
    std::copy(mime.begin(), mime.end(), b.begin() + std::min<std::ptrdiff_t>(101, static_cast<std::ptrdiff_t>(total)));
    return b;
}

TEST(Manifest, FromBytesShape) {
    // Every length up to 100 is refused. The fixed part is 101 bytes, ending with the length byte.
    for (std::size_t n = 0; n <= 100; ++n) {
        EXPECT_FALSE(Manifest::from_bytes(Bytes(n, 0)).has_value()) << n << " bytes";
    }
    const Bytes ascii64(64, 'a');
    const Bytes euro21a = [] {
        Bytes s;
        for (int i = 0; i < 21; ++i) s.insert(s.end(), {0xE2, 0x82, 0xAC});
        s.push_back('a');
        return s;
    }();
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> mime;
    };
    const auto u = quenzel_test::unhex;
    // The total must equal exactly 101 + L: 101 bytes with L = 1 and 102 bytes with L = 0 are both
    // refused. L is capped at 64 bytes, and 21 euro signs plus 'a' make exactly 64. The remaining
    // rows check strict UTF-8: overlongs, surrogates, values past U+10FFFF and truncated
    // sequences.
    const Case cases[] = {
        {"101, L=0", manifest_bytes(101, 0), ""},
        {"101, L=1", manifest_bytes(101, 1), std::nullopt},
        {"102, L=0", manifest_bytes(102, 0), std::nullopt},
        {"165, L=64", manifest_bytes(165, 64, ascii64), std::string(64, 'a')},
        {"165, L=64, multibyte", manifest_bytes(165, 64, euro21a), std::string(euro21a.begin(), euro21a.end())},
        {"166, L=65", manifest_bytes(166, 65, Bytes(65, 'a')), std::nullopt},
        {"L=255 with 356 bytes", manifest_bytes(356, 255, Bytes(255, 'a')), std::nullopt},
        {"FF", manifest_bytes(102, 1, u("ff")), std::nullopt},
        {"C3 A9", manifest_bytes(103, 2, u("c3a9")), "\xC3\xA9"},
        {"NUL and DEL", manifest_bytes(103, 2, u("007f")), std::string("\x00\x7f", 2)},
        {"lone continuation", manifest_bytes(102, 1, u("80")), std::nullopt},
        {"overlong two-byte NUL", manifest_bytes(103, 2, u("c080")), std::nullopt},
        {"overlong C1", manifest_bytes(103, 2, u("c1bf")), std::nullopt},
        {"overlong three-byte", manifest_bytes(104, 3, u("e080af")), std::nullopt},
        {"overlong four-byte", manifest_bytes(105, 4, u("f08fbfbf")), std::nullopt},
        {"surrogate D800", manifest_bytes(104, 3, u("eda080")), std::nullopt},
        {"surrogate DFFF", manifest_bytes(104, 3, u("edbfbf")), std::nullopt},
        {"U+D7FF", manifest_bytes(104, 3, u("ed9fbf")), "\xED\x9F\xBF"},
        {"U+FFFF", manifest_bytes(104, 3, u("efbfbf")), "\xEF\xBF\xBF"},
        {"U+10FFFF", manifest_bytes(105, 4, u("f48fbfbf")), "\xF4\x8F\xBF\xBF"},
        {"U+110000", manifest_bytes(105, 4, u("f4908080")), std::nullopt},
        {"F5 lead", manifest_bytes(105, 4, u("f5808080")), std::nullopt},
        {"truncated three-byte", manifest_bytes(103, 2, u("e282")), std::nullopt},
        {"bad second continuation", manifest_bytes(104, 3, u("e28241")), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = Manifest::from_bytes(c.bytes);
        ASSERT_EQ(m.has_value(), c.mime.has_value()) << c.name;
        if (m) {
            EXPECT_EQ(m->mime, *c.mime) << c.name;
        }
    }
}

// Field offsets and big-endian integers, and the byte form re-serialised.
TEST(Manifest, FieldsAndRoundTrip) {
    // Layout: id at 0–15, key at 16–47, real_size at 48–55, count at 56–59, hash at 60–91, expiry
    // at 92–99, length at 100, media type from 101.
    Bytes b(101 + 9);
    for (std::size_t i = 0; i < 48; ++i) b[i] = static_cast<std::uint8_t>(i + 1);      // id, key
    const Bytes real_size = {0, 0, 0, 0, 0, 0, 1, 0};                                  // 256
    std::copy(real_size.begin(), real_size.end(), b.begin() + 48);
    // A count of 0xFFFFFFFF still parses. Count limits apply only at decryption.
    std::fill(b.begin() + 56, b.begin() + 60, 0xff);                                   // count
    for (std::size_t i = 60; i < 92; ++i) b[i] = static_cast<std::uint8_t>(0x80 + i);  // hash
    const Bytes expiry = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::copy(expiry.begin(), expiry.end(), b.begin() + 92);
    b[100] = 9;
    const std::string mime = "image/png";
    std::copy(mime.begin(), mime.end(), b.begin() + 101);

    const auto m = Manifest::from_bytes(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::equal(m->media_id.begin(), m->media_id.end(), b.begin()));
    EXPECT_TRUE(std::ranges::equal(m->file_key.bytes(), std::span(b).subspan(16, 32)));
    EXPECT_EQ(m->real_size, 256u);
    EXPECT_EQ(m->chunk_count, 4'294'967'295u);
    EXPECT_TRUE(std::ranges::equal(m->content_hash, std::span(b).subspan(60, 32)));
    EXPECT_EQ(m->expiry, 0x0102030405060708u);
    EXPECT_EQ(m->mime, mime);
    // The parsed manifest re-serialises to exactly these bytes.
    EXPECT_TRUE(std::ranges::equal(m->to_bytes()->bytes(), b));

    // A manifest from encryption survives its byte form and still decrypts.
    const Bytes pt = plaintext_of(chunk + 7);
    // The media type is three characters but five bytes, so the form is 106 bytes.
    const auto r = media::encrypt_media(pt, "\xC3\xA9t\xC3\xA9", 99);
    ASSERT_TRUE(r.has_value());
    const SecretBytes form = *r->manifest.to_bytes();
    EXPECT_EQ(form.size(), 101u + 5u);
    const auto back = Manifest::from_bytes(form.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back->to_bytes() == form);
    const auto out = media::decrypt_media(*back, r->chunks);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, pt);
}

// A hand-built manifest whose media type has no byte form gets nothing
// back, not an exception.
TEST(Manifest, MediaTypeWithoutByteForm) {
    struct Case {
        const char* name;
        std::string mime;
        bool has_form;
    };
    const Case cases[] = {
        {"64 bytes", std::string(64, 'x'), true},
        {"65 bytes", std::string(65, 'x'), false},
        {"FF", "\xFF", false},
        {"surrogate", "\xED\xA0\x80", false},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.mime = c.mime;
        const auto form = m.to_bytes();
        // A type over 64 bytes or not strict UTF-8 makes to_bytes return empty instead of
        // throwing. A valid one gives manifest_min_len plus the type's length.
        ASSERT_EQ(form.has_value(), c.has_form) << c.name;
        if (form) {
            EXPECT_EQ(form->size(), media::manifest_min_len + c.mime.size()) << c.name;
        }
    }
}

}  // namespace
