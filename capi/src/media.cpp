// Media encryption and manifests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/support.hpp"
#include "quenzel_core/secret.hpp"

using namespace quenzel_capi;
namespace media = quenzel_core::media;
using quenzel_core::Bytes;

static_assert(QZ_MEDIA_CHUNK_SIZE == media::chunk_size && QZ_MEDIA_SEALED_CHUNK_SIZE == media::sealed_chunk_size);
static_assert(QZ_MEDIA_MAX_SIZE == media::max_media_size && QZ_MEDIA_MAX_MIME == media::max_mime_len);

extern "C" {

qz_status qz_media_encrypt(const std::uint8_t* plaintext, std::size_t plaintext_len, const char* mime,
                           std::size_t mime_len, std::uint64_t expiry, qz_manifest** manifest_out,
                           qz_buffer* chunks_out) {
    if (manifest_out == nullptr || chunks_out == nullptr) return QZ_INVALID_ARGUMENT;
    *manifest_out = nullptr;
    reset(chunks_out);
    if (!span_ok(plaintext, plaintext_len) || !span_ok(mime, mime_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto r = media::encrypt_media(view(plaintext, plaintext_len),
                                      mime_len == 0 ? std::string_view{} : std::string_view(mime, mime_len), expiry);
        if (!r) return status_of(r.error());
        // Every sealed chunk has the same length, so the concatenation is
        // split again without any length field.
        Bytes all;
        all.reserve(r->chunks.size() * media::sealed_chunk_size);
        for (const Bytes& c : r->chunks) all.insert(all.end(), c.begin(), c.end());
        const qz_status s = fill(chunks_out, all);
        if (s != QZ_OK) return s;
        try {
            return make_handle(manifest_out, std::move(r->manifest));
        } catch (...) {
            qz_buffer_free(chunks_out);
            throw;
        }
    });
}

qz_status qz_media_decrypt(const qz_manifest* manifest, const std::uint8_t* chunks, std::size_t chunks_len,
                           qz_buffer* plaintext_out) {
    if (plaintext_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(plaintext_out);
    if (manifest == nullptr || !span_ok(chunks, chunks_len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const std::size_t n = (chunks_len + media::sealed_chunk_size - 1) / media::sealed_chunk_size;
        // The core's first check, made before the chunks are copied, so a
        // long input of the wrong size costs no allocation.
        if (n != manifest->v.chunk_count) return QZ_CORRUPT;
        std::vector<Bytes> split;
        split.reserve(n);
        for (std::size_t off = 0; off < chunks_len; off += media::sealed_chunk_size) {
            const std::size_t len = std::min(media::sealed_chunk_size, chunks_len - off);
            split.emplace_back(chunks + off, chunks + off + len);
        }
        auto r = media::decrypt_media(manifest->v, split);
        if (!r) return status_of(r.error());
        const qz_status s = fill(plaintext_out, *r);
        quenzel_core::wipe(*r);
        return s;
    });
}

qz_status qz_media_decrypt_chunks(const qz_manifest* manifest, const qz_chunk* chunks, std::size_t count,
                                  qz_buffer* plaintext_out) {
    if (plaintext_out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(plaintext_out);
    if (manifest == nullptr || (chunks == nullptr && count != 0)) return QZ_INVALID_ARGUMENT;
    for (std::size_t i = 0; i < count; ++i)
        if (!span_ok(chunks[i].data, chunks[i].len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const media::Manifest& m = manifest->v;
        // The core's first checks, made before anything is allocated.
        if (count != m.chunk_count || count > media::max_chunks) return QZ_CORRUPT;
        std::vector<ByteView> views;
        views.reserve(count);
        std::uint64_t opened = 0;  // bytes the chunks open to, in all
        for (std::size_t i = 0; i < count; ++i) {
            views.push_back(view(chunks[i].data, chunks[i].len));
            opened += chunks[i].len > quenzel_core::crypto::tag_len ? chunks[i].len - quenzel_core::crypto::tag_len : 0;
        }
        // The plaintext is the first min(opened, real_size) bytes of the
        // opened chunks; a manifest whose real size exceeds its chunk count's
        // capacity is refused by the core before anything is written.
        const std::size_t out_len = static_cast<std::size_t>(std::min(opened, m.real_size));
        if (m.real_size > std::uint64_t{count} * media::chunk_size) return QZ_CORRUPT;
        Room out(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(out_len, 1))), &std::free);
        if (!out) return QZ_NO_MEMORY;
        const auto r = media::decrypt_media_into(m, std::span<const ByteView>(views),
                                                 std::span<std::uint8_t>(out.get(), out_len));
        // A refusal (or an exception, on its way to the barrier) leaves the
        // output wiped by the core; it is released unread.
        if (!r) return status_of(r.error());
        if (*r != 0) *plaintext_out = qz_buffer{out.release(), *r};
        return QZ_OK;
    });
}

void qz_manifest_free(qz_manifest* manifest) { delete manifest; }

qz_status qz_manifest_bytes(const qz_manifest* manifest, qz_buffer* out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    reset(out);
    if (manifest == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        // Every manifest handle comes from encrypt_media or parse, so it has
        // a byte form; a media type without one would be refused as such.
        const auto b = manifest->v.to_bytes();
        return b ? fill(out, b->bytes()) : QZ_INVALID_MIME;
    });
}

qz_status qz_manifest_parse(const std::uint8_t* bytes, std::size_t len, qz_manifest** out) {
    if (out == nullptr) return QZ_INVALID_ARGUMENT;
    *out = nullptr;
    if (!span_ok(bytes, len)) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        auto m = media::Manifest::from_bytes(view(bytes, len));
        return m ? make_handle(out, std::move(*m)) : QZ_MALFORMED;
    });
}

qz_status qz_manifest_info(const qz_manifest* manifest, qz_buffer* mime_out, std::uint64_t* size_out,
                           std::uint64_t* expiry_out) {
    if (mime_out != nullptr) reset(mime_out);
    if (manifest == nullptr) return QZ_INVALID_ARGUMENT;
    return barrier([&] {
        const auto& m = manifest->v;
        if (mime_out != nullptr) {
            const qz_status s = fill(mime_out, ByteView(reinterpret_cast<const std::uint8_t*>(m.mime.data()), m.mime.size()));
            if (s != QZ_OK) return s;
        }
        if (size_out != nullptr) *size_out = m.real_size;
        if (expiry_out != nullptr) *expiry_out = m.expiry;
        return QZ_OK;
    });
}

}  // extern "C"
