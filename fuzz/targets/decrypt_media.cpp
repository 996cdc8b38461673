// decrypt_media on a manifest and a chunk list taken from the input.
//
// Input: mode (1 byte) || manifest byte form (101 + L bytes, L being its
// byte at offset 100) || chunks (u32 big-endian length || chunk)*.
// Mode bit 0 set: the manifest's content_hash is replaced by the digest of
// the supplied chunks, so that arbitrary chunks get past the digest check
// to authentication. Asserted for every accepted input: the chunk count
// matches the manifest and is at most 1,366, real_size is within the
// chunks' capacity, the digest matches, every chunk holds at least a tag,
// and the output is the opened bytes cut to real_size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../fuzz_support.hpp"
#include "quenzel_core/crypto.hpp"
#include "quenzel_core/media.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + media::manifest_min_len) return 0;
    const ByteView in(data, size);
    const bool fix_digest = (in[0] & 1) != 0;
    const std::size_t mlen = std::min(media::manifest_min_len + in[1 + 100], size - 1);
    auto manifest = media::Manifest::from_bytes(in.subspan(1, mlen));
    if (!manifest) return 0;

    std::vector<Bytes> chunks;
    for (ByteView c : quenzel_fuzz::split_records32(in.subspan(1 + mlen))) chunks.emplace_back(c.begin(), c.end());
    crypto::Sha256 h;
    std::size_t opened = 0;
    bool all_hold_tags = true;
    for (const Bytes& c : chunks) {
        h.update(c);
        all_hold_tags = all_hold_tags && c.size() >= crypto::tag_len;
        if (c.size() >= crypto::tag_len) opened += c.size() - crypto::tag_len;
    }
    const auto digest = h.finish();
    if (fix_digest) manifest->content_hash = digest;

    const auto r = media::decrypt_media(*manifest, chunks);
    if (!r) {
        require(r.error() == media::MediaError::Corrupt, "decrypt_media fails only with Corrupt");
        return 0;
    }
    require(chunks.size() == manifest->chunk_count && manifest->chunk_count <= media::max_chunks, "chunk count");
    require(manifest->real_size <= std::uint64_t{manifest->chunk_count} * media::chunk_size, "real_size bound");
    require(digest == manifest->content_hash && all_hold_tags, "accepted chunks");
    require(r->size() == std::min<std::uint64_t>(manifest->real_size, opened), "output length");
    return 0;
}
