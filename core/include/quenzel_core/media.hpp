// Chunked media encryption and the manifest byte form.
//
// A media item (any byte string, labelled with its media type) is sealed
// under a fresh random 32-byte key as `chunk_count` chunks of exactly
// `chunk_size` plaintext bytes each, the last one zero-filled; every sealed
// chunk is `sealed_chunk_size` bytes. Chunk i holds plaintext bytes
// [i * chunk_size, (i + 1) * chunk_size) and is sealed with ChaCha20-Poly1305
// under
//   nonce = first 12 bytes of HMAC-SHA-256(file_key,
//             "quenzel/v1/media/chunk-nonce" || media_id || i as u32 BE)
//   aad   = media_id (16) || i as u32 BE (4) || chunk_count as u32 BE (4)
// so a chunk opens only in its own item, at its own index, under its own
// count. `content_hash` is SHA-256 over the sealed chunks in order: whoever
// holds the manifest verifies the whole set before decrypting any of it.
//
// The manifest carries the file key in clear and is as sensitive as the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenzel_core/bytes.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::media {

/// Plaintext bytes sealed per chunk; every chunk is sealed at this size.
inline constexpr std::size_t chunk_size = 49'152;
/// Length of every chunk that `encrypt_media` produces.
inline constexpr std::size_t sealed_chunk_size = chunk_size + crypto::tag_len;
/// Longest plaintext `encrypt_media` accepts (64 MiB).
inline constexpr std::size_t max_media_size = std::size_t{1} << 26;
/// Longest media type, in bytes of its UTF-8 form.
inline constexpr std::size_t max_mime_len = 64;
/// Largest chunk count `decrypt_media` accepts.
inline constexpr std::uint32_t max_chunks = 1'366;
static_assert(max_chunks == (max_media_size + chunk_size - 1) / chunk_size);

inline constexpr std::size_t media_id_len = 16;
inline constexpr std::size_t file_key_len = crypto::key_len;

/// Length of the manifest byte form with an empty media type.
inline constexpr std::size_t manifest_min_len = 101;
inline constexpr std::size_t manifest_max_len = manifest_min_len + max_mime_len;

/// Bytes of sealed chunks that a plaintext of `n` bytes (at most 64 MiB)
/// gives: one 49,168-byte chunk per started 49,152 bytes, at least one.
[[nodiscard]] constexpr std::size_t sealed_size(std::size_t n) noexcept {
    return (n == 0 ? 1 : n / chunk_size + (n % chunk_size != 0 ? 1 : 0)) * sealed_chunk_size;
}

enum class MediaError : std::uint8_t {
    TooLarge = 0,        ///< plaintext or media type longer than allowed
    Corrupt = 1,         ///< manifest and chunks do not belong together, or a chunk fails to open
    InvalidMime = 2,     ///< media type that is not valid UTF-8 (its manifest would have no byte form)
    OutputTooSmall = 3,  ///< the caller's storage is shorter than the result
};

/// How many cores a media call may use. `Two` runs SHA-256 over the sealed
/// chunks on a second thread, started and joined within the call, beside
/// the sealing or opening on the calling thread; when no thread can be
/// started the call runs on one core, with the same result.
enum class Cores : std::uint8_t { One, Two };

/// The variant's name: "TooLarge", "Corrupt", "InvalidMime" or "OutputTooSmall".
[[nodiscard]] std::string_view to_string(MediaError e) noexcept;

/// Everything needed to check and decrypt one item's chunks.
///
/// Byte form (integers unsigned big-endian), exactly 101 + L bytes:
///
///   offset  width  field
///        0     16  media_id
///       16     32  file_key
///       48      8  real_size
///       56      4  chunk_count
///       60     32  content_hash
///       92      8  expiry
///      100      1  L, media type length, at most 64
///      101      L  mime, UTF-8, no terminator
///
/// No magic, version or checksum; nothing may follow the media type. The form
/// is checked for shape only: whether the values fit the chunks is decided by
/// `decrypt_media`.
struct Manifest {
    ByteArray<media_id_len> media_id{};  ///< random; bound into every chunk's nonce and aad
    SecretArray<file_key_len> file_key;  ///< random key of this item alone, wiped on release
    std::string mime;                    ///< media type, carried unchanged, never interpreted
    std::uint64_t real_size = 0;         ///< plaintext length in bytes
    std::uint32_t chunk_count = 0;       ///< number of sealed chunks
    ByteArray<32> content_hash{};        ///< SHA-256 of the sealed chunks, in order
    std::uint64_t expiry = 0;            ///< caller's expiry time, carried, never interpreted

    /// An explicit copy, key included.
    [[nodiscard]] Manifest clone() const;

    /// The byte form above, in a holder wiped on release (it carries the key);
    /// nothing when `mime` is over 64 bytes or not valid UTF-8, which have no
    /// byte form. `encrypt_media` and `from_bytes` never build such a
    /// manifest, so every byte form made here parses with `from_bytes`.
    [[nodiscard]] std::optional<SecretBytes> to_bytes() const;

    /// Parses the byte form; nothing when the input is shorter than 101 bytes,
    /// L is above 64, the length is not 101 + L, or the media type is not
    /// valid UTF-8 (checked in that order). Any other field value is accepted.
    [[nodiscard]] static std::optional<Manifest> from_bytes(ByteView bytes);
};

/// The result of `encrypt_media`: the manifest and the sealed chunks in order.
struct EncryptedMedia {
    Manifest manifest;
    std::vector<Bytes> chunks;
};

/// Seals `plaintext` under a fresh random key and media id. Refused before
/// anything is drawn: `TooLarge` when the plaintext is over 64 MiB or `mime`
/// over 64 bytes, then `InvalidMime` when `mime` is not valid UTF-8 (strict:
/// no overlong forms, surrogates or code points above U+10FFFF), as the
/// manifest byte form requires. An empty plaintext gives one chunk. `mime` and
/// `expiry` are carried unchanged and never interpreted. Throws Fault
/// ("OS CSPRNG: ...") only if the random source fails.
///
/// Peak memory: the sealed chunks and one chunk (48 KiB, wiped) to
/// zero-fill a short last chunk.
[[nodiscard]] std::expected<EncryptedMedia, MediaError> encrypt_media(ByteView plaintext, std::string_view mime,
                                                                      std::uint64_t expiry);

/// `encrypt_media` into the caller's storage: the sealed chunks are written
/// back to back into the first `sealed_size(plaintext.size())` bytes of
/// `out` (chunk i at i * 49,168), which must not overlap `plaintext`; the
/// rest of `out` is left as it was. The same refusals as `encrypt_media`, in
/// the same order, then `OutputTooSmall` when `out` is shorter; nothing is
/// drawn or written for a refused item.
///
/// Peak memory beyond `out`: one chunk (48 KiB, wiped) to zero-fill a short
/// last chunk, and with `Cores::Two` the helper thread's stack.
[[nodiscard]] std::expected<Manifest, MediaError> encrypt_media_into(ByteView plaintext, std::string_view mime,
                                                                     std::uint64_t expiry, std::span<std::uint8_t> out,
                                                                     Cores cores = Cores::One);

/// Checks and decrypts `chunks` with `manifest`. `Corrupt`, in this order,
/// when: the number of chunks differs from `chunk_count`; `chunk_count` is
/// above 1,366; `real_size` is above `chunk_count` * 49,152; the SHA-256 of the
/// chunks differs from `content_hash` (nothing is opened before this check);
/// a chunk fails to open (no partial plaintext escapes). Otherwise the opened
/// chunks, concatenated and cut to at most `real_size` bytes. Chunk lengths,
/// `mime` and `expiry` are not examined.
///
/// Peak memory: the result (at most `real_size` bytes, reserved once; from
/// 4 MiB on, backed by huge pages where the kernel allows) and one chunk.
[[nodiscard]] std::expected<Bytes, MediaError> decrypt_media(const Manifest& manifest, std::span<const Bytes> chunks);

/// `decrypt_media` into the caller's storage: the same checks in the same
/// order, `OutputTooSmall` right after the shape checks when `out` is
/// shorter than the plaintext (`real_size` bytes always suffice). Otherwise
/// the plaintext is written to the front of `out` (which must not overlap
/// the chunks) and its length returned; the rest of `out` is left as it was. A `Corrupt` after the storage check
/// zeroes the first bytes of `out` that the plaintext would have filled,
/// whether or not anything was opened into them, so no partial plaintext
/// escapes; so does an exception thrown on the way (std::bad_alloc from
/// the buffer for a chunk that reaches past `real_size`), before it leaves.
///
/// With `Cores::Two` the chunks are opened while the second thread hashes
/// them, each chunk only after it has been hashed, so a set whose hash does
/// not match is opened (and then wiped) before it is refused: the result
/// and what `out` holds afterwards are those of `Cores::One`.
///
/// Peak memory beyond `out`: one chunk (48 KiB, wiped) for a chunk that
/// reaches past `real_size`, and with `Cores::Two` the helper thread's stack.
[[nodiscard]] std::expected<std::size_t, MediaError> decrypt_media_into(const Manifest& manifest,
                                                                        std::span<const ByteView> chunks,
                                                                        std::span<std::uint8_t> out,
                                                                        Cores cores = Cores::One);
[[nodiscard]] std::expected<std::size_t, MediaError> decrypt_media_into(const Manifest& manifest,
                                                                        std::span<const Bytes> chunks,
                                                                        std::span<std::uint8_t> out,
                                                                        Cores cores = Cores::One);

}  // namespace quenzel_core::media
