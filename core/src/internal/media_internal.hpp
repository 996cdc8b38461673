// Media internals: the per-chunk nonce and additional data, the module's
// random arrays, and the deterministic twin of `encrypt_media` for tests and
// benchmarks.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "internal/hmac.hpp"
#include "quenzel_core/bytes.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_core::media::internal {

using MediaId = std::span<const std::uint8_t, media_id_len>;

/// Nonce label, 28 bytes of ASCII, no terminator.
inline constexpr std::string_view chunk_nonce_label = "quenzel/v1/media/chunk-nonce";
static_assert(chunk_nonce_label.size() == 28);

inline constexpr std::size_t chunk_aad_len = 24;

/// First 12 bytes of HMAC-SHA-256(file_key, label || media_id || index BE).
[[nodiscard]] ByteArray<crypto::nonce_len> chunk_nonce(crypto::Key file_key, MediaId media_id, std::uint32_t index);
/// The same with the HMAC key schedule computed once by the caller.
[[nodiscard]] ByteArray<crypto::nonce_len> chunk_nonce(const quenzel_core::internal::HmacSha256Key& keyed,
                                                       MediaId media_id, std::uint32_t index);

/// media_id (16) || index as u32 BE (4) || count as u32 BE (4).
[[nodiscard]] ByteArray<chunk_aad_len> chunk_aad(MediaId media_id, std::uint32_t index, std::uint32_t count) noexcept;

/// N fresh bytes from the kernel's random source (Fault "OS CSPRNG: ..." when
/// it fails; never a partial or zero array).
template <std::size_t N>
[[nodiscard]] ByteArray<N> random() {
    return crypto::random_array<N>();
}

/// `encrypt_media` with the key and media id given instead of drawn. The same
/// limits, checked first.
[[nodiscard]] std::expected<EncryptedMedia, MediaError> encrypt_media_with(SecretArray<file_key_len> file_key,
                                                                           MediaId media_id, ByteView plaintext,
                                                                           std::string_view mime,
                                                                           std::uint64_t expiry);

/// `encrypt_media_into` with the key and media id given instead of drawn.
[[nodiscard]] std::expected<Manifest, MediaError> encrypt_media_into_with(SecretArray<file_key_len> file_key,
                                                                          MediaId media_id, ByteView plaintext,
                                                                          std::string_view mime, std::uint64_t expiry,
                                                                          std::span<std::uint8_t> out, Cores cores);

}  // namespace quenzel_core::media::internal
