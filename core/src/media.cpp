#include "quenzel_core/media.hpp"

#include <algorithm>
#include <utility>

#include "internal/endian.hpp"
#include "internal/hmac.hpp"
#include "internal/media_internal.hpp"
#include "quenzel_core/fault.hpp"

namespace quenzel_core::media {

namespace {

using quenzel_core::internal::append_be;
using quenzel_core::internal::be_bytes;
using quenzel_core::internal::HmacSha256Key;
using quenzel_core::internal::load_be;
using quenzel_core::internal::store_be;

// Offsets of the manifest byte form (see Manifest).
constexpr std::size_t off_media_id = 0;
constexpr std::size_t off_file_key = 16;
constexpr std::size_t off_real_size = 48;
constexpr std::size_t off_chunk_count = 56;
constexpr std::size_t off_content_hash = 60;
constexpr std::size_t off_expiry = 92;
constexpr std::size_t off_mime_len = 100;
static_assert(off_file_key == off_media_id + media_id_len && off_real_size == off_file_key + file_key_len &&
              off_chunk_count == off_real_size + 8 && off_content_hash == off_chunk_count + 4 &&
              off_expiry == off_content_hash + 32 && off_mime_len == off_expiry + 8 &&
              manifest_min_len == off_mime_len + 1);

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. The second byte's range depends on the
// lead byte; every further byte is 80..BF.
[[nodiscard]] bool valid_utf8(ByteView s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            if (b == 0xE0) lo = 0xA0;  // no overlong three-byte forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            if (b == 0xF0) lo = 0x90;  // no overlong four-byte forms
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;  // continuation byte, C0/C1 overlongs, F5..FF
        }
        if (s.size() - i - 1 < more) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= more; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += more + 1;
    }
    return true;
}

[[nodiscard]] ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The refusal of an item by its sizes and media type, in this order:
// plaintext or media type too long, then a media type that is not UTF-8
// (its manifest would have no byte form).
[[nodiscard]] std::optional<MediaError> refusal(ByteView plaintext, std::string_view mime) noexcept {
    if (plaintext.size() > max_media_size || mime.size() > max_mime_len) return MediaError::TooLarge;
    if (!valid_utf8(as_bytes(mime))) return MediaError::InvalidMime;
    return std::nullopt;
}

}  // namespace

std::string_view to_string(MediaError e) noexcept {
    switch (e) {
        case MediaError::TooLarge: return "TooLarge";
        case MediaError::Corrupt: return "Corrupt";
        case MediaError::InvalidMime: return "InvalidMime";
    }
    return "Unknown";
}

Manifest Manifest::clone() const {
    return Manifest{media_id, file_key.clone(), mime, real_size, chunk_count, content_hash, expiry};
}

std::optional<SecretBytes> Manifest::to_bytes() const {
    if (mime.size() > max_mime_len || !valid_utf8(as_bytes(mime))) return std::nullopt;
    SecretBytes out;
    out.reserve(manifest_min_len + mime.size());
    out.append(media_id);
    out.append(file_key.bytes());
    out.append(be_bytes<std::uint64_t>(real_size));
    out.append(be_bytes<std::uint32_t>(chunk_count));
    out.append(content_hash);
    out.append(be_bytes<std::uint64_t>(expiry));
    out.push_back(static_cast<std::uint8_t>(mime.size()));
    out.append(as_bytes(mime));
    return out;
}

std::optional<Manifest> Manifest::from_bytes(ByteView bytes) {
    if (bytes.size() < manifest_min_len) return std::nullopt;
    Manifest m;
    std::copy_n(bytes.begin() + off_media_id, media_id_len, m.media_id.begin());
    std::copy_n(bytes.begin() + off_file_key, file_key_len, m.file_key.mutable_bytes().begin());
    m.real_size = load_be<std::uint64_t>(bytes.subspan<off_real_size, 8>());
    m.chunk_count = load_be<std::uint32_t>(bytes.subspan<off_chunk_count, 4>());
    std::copy_n(bytes.begin() + off_content_hash, m.content_hash.size(), m.content_hash.begin());
    m.expiry = load_be<std::uint64_t>(bytes.subspan<off_expiry, 8>());
    const std::size_t mime_len = bytes[off_mime_len];
    if (mime_len > max_mime_len) return std::nullopt;
    if (bytes.size() != manifest_min_len + mime_len) return std::nullopt;
    const ByteView mime = bytes.subspan(manifest_min_len);
    if (!valid_utf8(mime)) return std::nullopt;
    m.mime.assign(mime.begin(), mime.end());
    return m;
}

namespace internal {

ByteArray<crypto::nonce_len> chunk_nonce(const HmacSha256Key& keyed, MediaId media_id, std::uint32_t index) {
    const auto index_be = be_bytes<std::uint32_t>(index);
    const SecretArray<32> mac = keyed.mac({as_bytes(chunk_nonce_label), media_id, index_be});
    ByteArray<crypto::nonce_len> nonce{};
    std::copy_n(mac.bytes().begin(), nonce.size(), nonce.begin());
    return nonce;
}

ByteArray<crypto::nonce_len> chunk_nonce(crypto::Key file_key, MediaId media_id, std::uint32_t index) {
    return chunk_nonce(HmacSha256Key(file_key), media_id, index);
}

ByteArray<chunk_aad_len> chunk_aad(MediaId media_id, std::uint32_t index, std::uint32_t count) noexcept {
    ByteArray<chunk_aad_len> aad{};
    std::copy(media_id.begin(), media_id.end(), aad.begin());
    store_be<std::uint32_t>(std::span(aad).subspan<16, 4>(), index);
    store_be<std::uint32_t>(std::span(aad).subspan<20, 4>(), count);
    return aad;
}

std::expected<EncryptedMedia, MediaError> encrypt_media_with(SecretArray<file_key_len> file_key, MediaId media_id,
                                                             ByteView plaintext, std::string_view mime,
                                                             std::uint64_t expiry) {
    if (const auto e = refusal(plaintext, mime)) return std::unexpected(*e);
    const std::size_t n = plaintext.size();
    // At least one chunk; at most max_chunks since n <= max_media_size.
    const auto count = static_cast<std::uint32_t>(std::max<std::size_t>((n + chunk_size - 1) / chunk_size, 1));

    const HmacSha256Key keyed(file_key.bytes());
    EncryptedMedia r;
    r.chunks.reserve(count);
    crypto::Sha256 hash;
    // Full chunks are sealed straight from the caller's plaintext; only a
    // short last chunk is staged, zero-filled, in a wiped buffer. Plaintext
    // copies therefore never exceed one chunk.
    SecretBytes stage;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = std::size_t{i} * chunk_size;
        ByteView slice = plaintext.subspan(start, std::min(chunk_size, n - start));
        if (slice.size() < chunk_size) {
            stage = SecretBytes(chunk_size);
            std::copy(slice.begin(), slice.end(), stage.mutable_bytes().begin());
            slice = stage.bytes();
        }
        const auto nonce = chunk_nonce(keyed, media_id, i);
        const auto aad = chunk_aad(media_id, i, count);
        r.chunks.push_back(crypto::seal(file_key.bytes(), nonce, aad, slice));
        hash.update(r.chunks.back());
    }
    std::copy(media_id.begin(), media_id.end(), r.manifest.media_id.begin());
    r.manifest.file_key = std::move(file_key);
    r.manifest.mime.assign(mime);
    r.manifest.real_size = n;
    r.manifest.chunk_count = count;
    r.manifest.content_hash = hash.finish();
    r.manifest.expiry = expiry;
    return r;
}

}  // namespace internal

std::expected<EncryptedMedia, MediaError> encrypt_media(ByteView plaintext, std::string_view mime,
                                                        std::uint64_t expiry) {
    // Limits first: nothing is drawn for a refused item.
    if (const auto e = refusal(plaintext, mime)) return std::unexpected(*e);
    auto drawn_key = internal::random<file_key_len>();
    SecretArray<file_key_len> file_key(drawn_key);
    wipe(drawn_key);
    const auto media_id = internal::random<media_id_len>();
    return internal::encrypt_media_with(std::move(file_key), media_id, plaintext, mime, expiry);
}

std::expected<Bytes, MediaError> decrypt_media(const Manifest& manifest, std::span<const Bytes> chunks) {
    const std::uint32_t count = manifest.chunk_count;
    // Shape checks, reading no chunk content. With count <= max_chunks they
    // bound real_size, and so the output, to max_chunks * chunk_size bytes.
    if (chunks.size() != count || count > max_chunks ||
        manifest.real_size > std::uint64_t{count} * chunk_size) {
        return std::unexpected(MediaError::Corrupt);
    }

    // The whole set is verified before anything is opened.
    crypto::Sha256 hash;
    for (const Bytes& c : chunks) hash.update(c);
    if (!ct_equal(hash.finish(), manifest.content_hash)) return std::unexpected(MediaError::Corrupt);

    // Chunk lengths are not checked, so the opened chunks may add up to more
    // or less than real_size. The output is the first min(total, real_size)
    // bytes of their concatenation: it is reserved once at that length and
    // never grows past it, whatever lengths the chunks have.
    std::uint64_t total = 0;
    for (const Bytes& c : chunks) total += c.size() >= crypto::tag_len ? c.size() - crypto::tag_len : 0;
    const auto out_len = static_cast<std::size_t>(std::min(total, manifest.real_size));

    const crypto::Key key = manifest.file_key.bytes();
    const HmacSha256Key keyed(key);
    Bytes out;
    out.reserve(out_len);
    SecretBytes tail;  // a chunk that reaches past out_len opens here first
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes& c = chunks[i];
        const auto nonce = internal::chunk_nonce(keyed, manifest.media_id, i);
        const auto aad = internal::chunk_aad(manifest.media_id, i, count);
        const std::size_t len = c.size() >= crypto::tag_len ? c.size() - crypto::tag_len : 0;
        const std::size_t at = out.size();
        const std::size_t keep = std::min(len, out_len - at);
        bool ok = false;
        if (c.size() < crypto::tag_len) {
            // too short to hold a tag: cannot open
        } else if (keep == len) {
            out.resize(at + len);
            ok = crypto::open_into(key, nonce, aad, c, std::span(out).subspan(at));
        } else {
            tail.resize(len);
            ok = crypto::open_into(key, nonce, aad, c, tail.mutable_bytes());
            if (ok) out.insert(out.end(), tail.bytes().begin(), tail.bytes().begin() + static_cast<std::ptrdiff_t>(keep));
        }
        if (!ok) {
            wipe(out);  // no partial plaintext escapes
            return std::unexpected(MediaError::Corrupt);
        }
    }
    return out;
}

}  // namespace quenzel_core::media
