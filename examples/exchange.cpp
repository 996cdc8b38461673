// A walk through one exchange between two parties, Alice and Bob, printing
// each step. Exits with status 1 at the first result that is not what the
// library promises.
//
// What the two parties share beforehand (agreed by some other means): a
// 32-byte root secret, each other's 32-byte party identifiers, and Bob's
// Ed25519 identity public key, with which Alice checks his prekey bundles.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/identity.hpp"
#include "quenzel_core/media.hpp"
#include "quenzel_core/outbox.hpp"
#include "quenzel_core/prekey.hpp"

using namespace quenzel_core;
using offline::AsyncError;
using offline::OfflineError;
using outbox::OfflineChannel;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    std::exit(1);
}

void expect(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

std::string hex(ByteView b, std::size_t max = 8) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < max; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    if (b.size() > max) s += "...";
    return s;
}

// The envelope with `seq` from a channel's outbox, copied as it would travel.
Bytes take_envelope(const OfflineChannel& ch, std::uint64_t seq) {
    for (auto [s, blob] : ch.pending())
        if (s == seq) return Bytes(blob.begin(), blob.end());
    fail("envelope " + std::to_string(seq) + " is not in the outbox");
}

// Queues `content`; gives the seq and the envelope to hand to a transport
// (the outbox keeps it too until it is marked delivered and dropped).
outbox::Queued queue(OfflineChannel& ch, std::string_view content) {
    auto q = ch.queue_envelope(view(content));
    if (!q) fail("queue refused");
    std::printf("    queued seq %llu: \"%s\"\n", static_cast<unsigned long long>(q->seq), std::string(content).c_str());
    return std::move(*q);
}

// `to` ingests an envelope whose content must be `want`.
void deliver(OfflineChannel& to, const Bytes& envelope, std::string_view want) {
    const auto got = to.ingest(envelope);
    if (!got) fail("ingest refused: " + offline::to_string(got.error()));
    expect(text(*got) == want, "content differs");
    std::printf("    opened %zu-byte envelope: \"%s\"\n", envelope.size(), text(*got).c_str());
}

// `to` refuses an envelope with exactly `want`.
void refuse(OfflineChannel& to, const Bytes& envelope, OfflineError want) {
    const auto got = to.ingest(envelope);
    if (got) fail("an envelope that must be refused was opened");
    expect(got.error() == want, "refused as " + offline::to_string(got.error()) + ", expected " + offline::to_string(want));
    std::printf("    refused: %s\n", offline::to_string(got.error()).c_str());
}

}  // namespace

int main() {
    // The library reads no clock: the caller passes the time in.
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    std::puts("1. Shared setup");
    const auto root = crypto::random_array<32>();
    const auto alice_id = crypto::random_array<32>();
    const auto bob_id = crypto::random_array<32>();
    const identity::Identity bob_identity = identity::Identity::generate();
    std::printf("    root %s, Alice %s, Bob %s\n", hex(root).c_str(), hex(alice_id).c_str(), hex(bob_id).c_str());
    std::printf("    Bob's identity key %s\n", hex(bob_identity.public_key()).c_str());

    // Each party's channel: local identifier first, then the peer's.
    OfflineChannel alice(root, alice_id, bob_id);
    OfflineChannel bob(root, bob_id, alice_id);

    std::puts("2. Bob publishes a one-time prekey bundle; Alice verifies it");
    const auto published = bob.publish_prekey(bob_identity, now + 24 * 3600);
    expect(published.has_value(), "publish_prekey refused");
    const Bytes bundle_wire = published->to_bytes();
    std::printf("    bundle %s, %zu bytes on the wire\n", hex(published->id).c_str(), bundle_wire.size());
    const auto bundle = prekey::PrekeyBundle::from_bytes(bundle_wire);
    expect(bundle.has_value(), "bundle does not parse");
    expect(bundle->verify(bob_identity.public_key(), now), "bundle does not verify");
    std::puts("    verified under Bob's identity key, not expired");

    std::puts("3. Alice's first envelope carries the bundle's mix");
    const auto queued = alice.queue_envelope(view("hi Bob, this one is mixed"), *bundle);
    expect(queued && queued->seq == 0u, "first seq is not 0");
    const Bytes first = queued->envelope;
    deliver(bob, first, "hi Bob, this one is mixed");
    expect(bob.rx().prekey_count() == 0, "the prekey was not consumed");
    std::puts("    Bob's prekey is consumed; the same envelope again:");
    refuse(bob, first, OfflineError::UnknownPrekey());

    std::puts("4. Later envelopes arrive out of order, one of them twice");
    const std::string_view texts[] = {"second", "third", "fourth"};
    for (std::string_view t : texts) queue(alice, t);
    const Bytes e1 = take_envelope(alice, 1), e2 = take_envelope(alice, 2), e3 = take_envelope(alice, 3);
    deliver(bob, e3, "fourth");
    deliver(bob, e1, "second");
    deliver(bob, e2, "third");
    refuse(bob, e2, OfflineError::Chain(AsyncError::Replay));
    for (std::uint64_t seq = 0; seq < 4; ++seq) expect(alice.mark_delivered(seq), "mark_delivered");
    std::printf("    Alice marks 4 delivered and drops %zu items from her outbox\n", alice.drop_delivered());

    std::puts("5. Bob answers");
    const auto reply = queue(bob, "hello Alice");
    deliver(alice, reply.envelope, "hello Alice");

    std::puts("6. Bob saves his channel to a snapshot and restores it");
    const std::uint64_t in_flight = queue(alice, "sent before Bob's restart").seq;
    const SecretBytes snapshot = bob.snapshot();
    std::printf("    snapshot: %zu bytes (holds chain keys: kept in wiped storage)\n", snapshot.size());
    auto restored = OfflineChannel::restore(root, bob_id, alice_id, now, snapshot.bytes());
    expect(restored.has_value(), "restore refused");
    bob = std::move(*restored);
    std::printf("    restored with %zu pending item(s), next seq %llu\n", bob.pending_count(),
                static_cast<unsigned long long>(bob.tx().state().second));
    deliver(bob, take_envelope(alice, in_flight), "sent before Bob's restart");

    std::puts("7. Alice sends a media item: its manifest travels inside an envelope");
    std::string photo(100'000, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 31 + 7);
    auto encrypted = media::encrypt_media(view(photo), "image/png", now + 7 * 24 * 3600);
    if (!encrypted) fail(std::string("encrypt_media: ") + std::string(media::to_string(encrypted.error())));
    std::printf("    %zu bytes -> %zu chunks of %zu bytes (stored anywhere; useless without the manifest)\n",
                photo.size(), encrypted->chunks.size(), media::sealed_chunk_size);
    const std::uint64_t manifest_seq = [&] {
        // The manifest carries the file key: it only ever travels sealed.
        const SecretBytes manifest = *encrypted->manifest.to_bytes();
        const auto q = alice.queue_envelope(manifest.bytes());
        if (!q) fail("queue refused the manifest");
        return q->seq;
    }();
    auto opened = bob.ingest(take_envelope(alice, manifest_seq));
    if (!opened) fail("ingest of the manifest: " + offline::to_string(opened.error()));
    const auto manifest = media::Manifest::from_bytes(*opened);
    wipe(*opened);  // the plaintext manifest holds the file key
    expect(manifest.has_value(), "manifest does not parse");
    std::printf("    manifest for \"%s\", %llu bytes in %u chunks\n", manifest->mime.c_str(),
                static_cast<unsigned long long>(manifest->real_size), manifest->chunk_count);
    const auto decrypted = media::decrypt_media(*manifest, encrypted->chunks);
    if (!decrypted) fail(std::string("decrypt_media: ") + std::string(media::to_string(decrypted.error())));
    expect(text(*decrypted) == photo, "media content differs");
    std::puts("    chunks checked against the manifest's digest and decrypted: identical");

    std::puts("OK");
    return 0;
}
