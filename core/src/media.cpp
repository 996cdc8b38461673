#include "quenzel_core/media.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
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

// Asks the kernel to back the 2 MiB-aligned part of [p, p + n) with huge
// pages, for a result of `n` bytes about to be written from start to end:
// a fresh 64 MiB output then takes a few hundred faults instead of 16,384
// (one per 2 MiB, plus the unaligned ends), and the kernel zeroes it in
// large pages. Only outputs of 4 MiB or more are marked. Purely a speed
// hint: where the kernel lacks or refuses it, the pages fault in one by one
// as usual.
void prefer_huge_pages(std::uint8_t* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (n < 2 * huge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) / huge * huge;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / huge * huge;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

// ---- two cores ----

// Chunks finished by the leading stage, and whether either stage stopped.
class Progress {
public:
    void publish() noexcept {
        word_.fetch_add(1, std::memory_order_release);
        word_.notify_one();
    }
    void stop() noexcept {
        word_.fetch_or(stop_bit, std::memory_order_acq_rel);
        word_.notify_one();
    }
    [[nodiscard]] bool stopped() const noexcept { return (word_.load(std::memory_order_acquire) & stop_bit) != 0; }
    /// Waits until chunk `i` is finished; false once stopped.
    [[nodiscard]] bool wait_for(std::uint32_t i) const noexcept {
        for (;;) {
            const std::uint32_t w = word_.load(std::memory_order_acquire);
            if ((w & stop_bit) != 0) return false;
            if (w > i) return true;
            word_.wait(w, std::memory_order_acquire);
        }
    }

private:
    // A 32-bit word, which the kernel can wait on directly; counts stay
    // far below the stop bit (at most max_chunks).
    static constexpr std::uint32_t stop_bit = std::uint32_t{1} << 31;
    std::atomic<std::uint32_t> word_{0};
};

// Runs lead(i) and trail(i) for i = 0 .. count - 1, each stage in order on
// its own thread, trail(i) only after lead(i) has returned. The stage named
// by `lead_here` runs on the calling thread, the other on a helper thread
// that is always joined before this returns (also when a stage throws; the
// helper's exception is passed on after the join). A stage returning false
// stops both. Nothing when no thread could be started: nothing has run.
template <class Lead, class Trail>
[[nodiscard]] std::optional<bool> run_on_two_cores(std::uint32_t count, Lead&& lead, Trail&& trail, bool lead_here) {
    Progress progress;
    const auto lead_loop = [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (progress.stopped()) return false;
            if (!lead(i)) {
                progress.stop();
                return false;
            }
            progress.publish();
        }
        return true;
    };
    const auto trail_loop = [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!progress.wait_for(i)) return false;
            if (!trail(i)) {
                progress.stop();
                return false;
            }
        }
        return true;
    };
    bool helper_ok = false;
    std::exception_ptr helper_fault;
    const auto helper = [&]() noexcept {
        try {
            helper_ok = lead_here ? trail_loop() : lead_loop();
        } catch (...) {
            helper_fault = std::current_exception();
            progress.stop();
        }
    };
    std::thread thread;
    try {
        thread = std::thread(helper);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    bool here_ok = false;
    try {
        here_ok = lead_here ? lead_loop() : trail_loop();
    } catch (...) {
        progress.stop();
        thread.join();
        throw;
    }
    thread.join();
    if (helper_fault) std::rethrow_exception(helper_fault);
    return here_ok && helper_ok;
}

// ---- sealing and opening chunks ----

// Number of chunks of a plaintext of n bytes (n at most max_media_size).
[[nodiscard]] std::uint32_t chunk_count_for(std::size_t n) noexcept {
    return static_cast<std::uint32_t>(sealed_size(n) / sealed_chunk_size);
}

// Seals the chunks of one item. Full chunks are sealed straight from the
// caller's plaintext; only a short last chunk is staged, zero-filled, in a
// wiped buffer, so plaintext copies never exceed one chunk.
class ChunkSealer {
public:
    ChunkSealer(crypto::Key key, internal::MediaId media_id, ByteView plaintext) noexcept
        : key_(key), keyed_(key), media_id_(media_id), plaintext_(plaintext),
          count_(chunk_count_for(plaintext.size())) {}

    [[nodiscard]] std::uint32_t count() const noexcept { return count_; }

    // Seals chunk i into `out` (exactly sealed_chunk_size bytes).
    void seal(std::uint32_t i, std::span<std::uint8_t> out) {
        const std::size_t start = std::size_t{i} * chunk_size;
        ByteView slice = plaintext_.subspan(start, std::min(chunk_size, plaintext_.size() - start));
        if (slice.size() < chunk_size) {
            stage_ = SecretBytes(chunk_size);
            std::copy(slice.begin(), slice.end(), stage_.mutable_bytes().begin());
            slice = stage_.bytes();
        }
        const auto nonce = internal::chunk_nonce(keyed_, media_id_, i);
        const auto aad = internal::chunk_aad(media_id_, i, count_);
        crypto::seal_into(key_, nonce, aad, slice, out);
    }

private:
    crypto::Key key_;
    HmacSha256Key keyed_;
    internal::MediaId media_id_;
    ByteView plaintext_;
    std::uint32_t count_;
    SecretBytes stage_;
};

// Plaintext length of a sealed chunk (0 for one too short to hold a tag).
[[nodiscard]] std::size_t opened_len(ByteView c) noexcept {
    return c.size() >= crypto::tag_len ? c.size() - crypto::tag_len : 0;
}

// The shape checks of decrypt_media, reading no chunk content, and the
// output length: the opened chunks may add up to more or less than
// real_size (chunk lengths are not checked), and the output is the first
// min(total, real_size) bytes of their concatenation. With count <=
// max_chunks, real_size and so the output is at most max_chunks *
// chunk_size bytes.
template <class Chunk>
[[nodiscard]] std::optional<std::size_t> output_len(const Manifest& m, std::span<const Chunk> chunks) noexcept {
    const std::uint32_t count = m.chunk_count;
    if (chunks.size() != count || count > max_chunks || m.real_size > std::uint64_t{count} * chunk_size) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    for (const Chunk& c : chunks) total += opened_len(c);
    return static_cast<std::size_t>(std::min(total, m.real_size));
}

template <class Chunk>
[[nodiscard]] ByteArray<32> hash_of(std::span<const Chunk> chunks) {
    crypto::Sha256 hash;
    for (const Chunk& c : chunks) hash.update(c);
    return hash.finish();
}

// Opens the chunks of one item in order into an output of `out_len` bytes,
// cutting at out_len: chunk i goes to the next `keep(i)` bytes.
template <class Chunk>
class ChunkOpener {
public:
    ChunkOpener(const Manifest& m, std::span<const Chunk> chunks, std::size_t out_len) noexcept
        : m_(m), chunks_(chunks), keyed_(m.file_key.bytes()), out_len_(out_len) {}

    // Bytes chunk i adds to the output, which has `at` bytes so far.
    [[nodiscard]] std::size_t keep(std::uint32_t i, std::size_t at) const noexcept {
        return std::min(opened_len(chunks_[i]), out_len_ - at);
    }

    // Opens chunk i into `dst` (exactly keep(i, at) bytes); false when it
    // does not open, leaving no plaintext in `dst`.
    [[nodiscard]] bool open(std::uint32_t i, std::span<std::uint8_t> dst) {
        const ByteView c = chunks_[i];
        if (c.size() < crypto::tag_len) return false;
        const auto nonce = internal::chunk_nonce(keyed_, m_.media_id, i);
        const auto aad = internal::chunk_aad(m_.media_id, i, m_.chunk_count);
        const std::size_t len = c.size() - crypto::tag_len;
        if (dst.size() == len) return crypto::open_into(m_.file_key.bytes(), nonce, aad, c, dst);
        // The chunk reaches past out_len: it opens whole, then is cut.
        tail_.resize(len);
        if (!crypto::open_into(m_.file_key.bytes(), nonce, aad, c, tail_.mutable_bytes())) return false;
        std::copy_n(tail_.bytes().begin(), dst.size(), dst.begin());
        return true;
    }

private:
    const Manifest& m_;
    std::span<const Chunk> chunks_;
    HmacSha256Key keyed_;
    std::size_t out_len_;
    SecretBytes tail_;
};

template <class Chunk>
std::expected<std::size_t, MediaError> decrypt_unguarded(const Manifest& m, std::span<const Chunk> chunks,
                                                         std::span<std::uint8_t> dst, Cores cores);

template <class Chunk>
std::expected<std::size_t, MediaError> decrypt_into(const Manifest& m, std::span<const Chunk> chunks,
                                                    std::span<std::uint8_t> out, Cores cores) {
    const auto out_len = output_len(m, chunks);
    if (!out_len) return std::unexpected(MediaError::Corrupt);
    if (out.size() < *out_len) return std::unexpected(MediaError::OutputTooSmall);
    const std::span<std::uint8_t> dst = out.first(*out_len);

    // Chunks may be opened before the digest of the whole set is known (two
    // cores), so every exit but success wipes what was written: a refusal
    // below, and an exception (an allocation inside a stage) on its way out.
    try {
        return decrypt_unguarded(m, chunks, dst, cores);
    } catch (...) {
        wipe(dst);
        throw;
    }
}

template <class Chunk>
std::expected<std::size_t, MediaError> decrypt_unguarded(const Manifest& m, std::span<const Chunk> chunks,
                                                         std::span<std::uint8_t> dst, Cores cores) {
    const std::size_t out_len = dst.size();
    ChunkOpener<Chunk> opener(m, chunks, out_len);
    std::size_t at = 0;
    const auto open_next = [&](std::uint32_t i) {
        const std::size_t k = opener.keep(i, at);
        if (!opener.open(i, dst.subspan(at, k))) return false;
        at += k;
        return true;
    };

    std::optional<bool> opened;
    if (cores == Cores::Two) {
        crypto::Sha256 hash;
        opened = run_on_two_cores(
            m.chunk_count,
            [&](std::uint32_t i) {
                hash.update(chunks[i]);
                return true;
            },
            open_next, false);
        if (opened) *opened = *opened && ct_equal(hash.finish(), m.content_hash);
    }
    if (!opened) {
        // One core: the whole set is verified before anything is opened.
        opened = ct_equal(hash_of(chunks), m.content_hash);
        for (std::uint32_t i = 0; i < m.chunk_count && *opened; ++i) *opened = open_next(i);
    }
    if (!*opened) {
        wipe(dst);  // no partial plaintext escapes; the same bytes whatever refused the set
        return std::unexpected(MediaError::Corrupt);
    }
    return out_len;
}

}  // namespace

std::string_view to_string(MediaError e) noexcept {
    switch (e) {
        case MediaError::TooLarge: return "TooLarge";
        case MediaError::Corrupt: return "Corrupt";
        case MediaError::InvalidMime: return "InvalidMime";
        case MediaError::OutputTooSmall: return "OutputTooSmall";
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
    ChunkSealer sealer(file_key.bytes(), media_id, plaintext);
    EncryptedMedia r;
    r.chunks.reserve(sealer.count());
    crypto::Sha256 hash;
    for (std::uint32_t i = 0; i < sealer.count(); ++i) {
        Bytes& c = r.chunks.emplace_back(sealed_chunk_size);
        sealer.seal(i, c);
        hash.update(c);
    }
    std::copy(media_id.begin(), media_id.end(), r.manifest.media_id.begin());
    r.manifest.file_key = std::move(file_key);
    r.manifest.mime.assign(mime);
    r.manifest.real_size = plaintext.size();
    r.manifest.chunk_count = sealer.count();
    r.manifest.content_hash = hash.finish();
    r.manifest.expiry = expiry;
    return r;
}

std::expected<Manifest, MediaError> encrypt_media_into_with(SecretArray<file_key_len> file_key, MediaId media_id,
                                                            ByteView plaintext, std::string_view mime,
                                                            std::uint64_t expiry, std::span<std::uint8_t> out,
                                                            Cores cores) {
    if (const auto e = refusal(plaintext, mime)) return std::unexpected(*e);
    if (out.size() < sealed_size(plaintext.size())) return std::unexpected(MediaError::OutputTooSmall);
    ChunkSealer sealer(file_key.bytes(), media_id, plaintext);
    const auto chunk_at = [&out](std::uint32_t i) { return out.subspan(i * sealed_chunk_size, sealed_chunk_size); };
    crypto::Sha256 hash;
    std::optional<bool> done;
    if (cores == Cores::Two) {
        done = run_on_two_cores(
            sealer.count(),
            [&](std::uint32_t i) {
                sealer.seal(i, chunk_at(i));
                return true;
            },
            [&](std::uint32_t i) {
                hash.update(chunk_at(i));
                return true;
            },
            true);
    }
    if (!done) {
        for (std::uint32_t i = 0; i < sealer.count(); ++i) {
            sealer.seal(i, chunk_at(i));
            hash.update(chunk_at(i));
        }
    }
    Manifest m;
    std::copy(media_id.begin(), media_id.end(), m.media_id.begin());
    m.file_key = std::move(file_key);
    m.mime.assign(mime);
    m.real_size = plaintext.size();
    m.chunk_count = sealer.count();
    m.content_hash = hash.finish();
    m.expiry = expiry;
    return m;
}

}  // namespace internal

namespace {

// A fresh file key and media id; Fault only if the random source fails.
struct Drawn {
    SecretArray<file_key_len> file_key;
    ByteArray<media_id_len> media_id;
};
[[nodiscard]] Drawn draw() {
    auto drawn_key = internal::random<file_key_len>();
    Drawn d{SecretArray<file_key_len>(drawn_key), internal::random<media_id_len>()};
    wipe(drawn_key);
    return d;
}

}  // namespace

std::expected<EncryptedMedia, MediaError> encrypt_media(ByteView plaintext, std::string_view mime,
                                                        std::uint64_t expiry) {
    // Limits first: nothing is drawn for a refused item.
    if (const auto e = refusal(plaintext, mime)) return std::unexpected(*e);
    Drawn d = draw();
    return internal::encrypt_media_with(std::move(d.file_key), d.media_id, plaintext, mime, expiry);
}

std::expected<Manifest, MediaError> encrypt_media_into(ByteView plaintext, std::string_view mime, std::uint64_t expiry,
                                                       std::span<std::uint8_t> out, Cores cores) {
    // Every refusal first: nothing is drawn for a refused item.
    if (const auto e = refusal(plaintext, mime)) return std::unexpected(*e);
    if (out.size() < sealed_size(plaintext.size())) return std::unexpected(MediaError::OutputTooSmall);
    Drawn d = draw();
    return internal::encrypt_media_into_with(std::move(d.file_key), d.media_id, plaintext, mime, expiry, out, cores);
}

std::expected<Bytes, MediaError> decrypt_media(const Manifest& manifest, std::span<const Bytes> chunks) {
    const auto out_len = output_len(manifest, chunks);
    if (!out_len) return std::unexpected(MediaError::Corrupt);
    // The whole set is verified before anything is opened.
    if (!ct_equal(hash_of(chunks), manifest.content_hash)) return std::unexpected(MediaError::Corrupt);

    // The output is reserved once at its final length and grows chunk by
    // chunk, each piece zeroed while in cache just before it is opened into.
    Bytes out;
    out.reserve(*out_len);
    prefer_huge_pages(out.data(), *out_len);
    ChunkOpener<Bytes> opener(manifest, chunks, *out_len);
    try {
        for (std::uint32_t i = 0; i < manifest.chunk_count; ++i) {
            const std::size_t at = out.size();
            out.resize(at + opener.keep(i, at));
            if (!opener.open(i, std::span(out).subspan(at))) {
                wipe(out);  // no partial plaintext escapes
                return std::unexpected(MediaError::Corrupt);
            }
        }
    } catch (...) {
        wipe(out);  // an allocation failed while opening: the same
        throw;
    }
    return out;
}

std::expected<std::size_t, MediaError> decrypt_media_into(const Manifest& manifest, std::span<const ByteView> chunks,
                                                          std::span<std::uint8_t> out, Cores cores) {
    return decrypt_into(manifest, chunks, out, cores);
}

std::expected<std::size_t, MediaError> decrypt_media_into(const Manifest& manifest, std::span<const Bytes> chunks,
                                                          std::span<std::uint8_t> out, Cores cores) {
    return decrypt_into(manifest, chunks, out, cores);
}

}  // namespace quenzel_core::media
