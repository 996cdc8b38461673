// Made store_v1.db and store_v1.expect once, with the schema 1 store (not
// built; kept to show what the files hold): a file as that release wrote it,
// and its content as that release read it back (length-prefixed fields).
#include <cstdio>
#include <fstream>
#include <string>
#include "quenzel_core/offline.hpp"
#include "quenzel_core/store.hpp"
using namespace quenzel_core;
template <std::size_t N> ByteArray<N> filled(std::uint8_t v) { ByteArray<N> a{}; a.fill(v); return a; }
static std::ofstream out;
static void blob(ByteView b) {
    // The length is written big-endian in four bytes before the data; for example, a size of 300
    // is written as 00 00 01 2C.
    std::uint8_t l[4] = {std::uint8_t(b.size() >> 24), std::uint8_t(b.size() >> 16), std::uint8_t(b.size() >> 8), std::uint8_t(b.size())};
    out.write((const char*)l, 4); out.write((const char*)b.data(), (std::streamsize)b.size());
}
// Each number goes out as an eight-byte big-endian value framed like any blob, so it takes 12
// bytes: the length 8, then the value.
static void num(std::uint64_t v) { std::uint8_t a[8]; for (int i = 0; i < 8; ++i) a[i] = std::uint8_t(v >> (56 - 8 * i)); blob(ByteView(a, 8)); }
static ByteView txt(const std::string& s) { return {(const std::uint8_t*)s.data(), s.size()}; }
// A failed check prints the expression and makes main return 1, so no complete expect file follows
// a failure.
#define OK(x) do { if (!(x)) { std::fprintf(stderr, "fail %s line %d\n", #x, __LINE__); return 1; } } while (0)
int main(int argc, char** argv) {
    // The store file's path is the first argument, and the expect file is written beside it.
    const std::string path = argv[1];
    const auto key = filled<32>(0x4B), alice = filled<32>(0xA1), bob = filled<32>(0xB2);
    const char* names[] = {"one", "two", "three"};
    {
        auto s = store::Store::open(path, key);
        OK(s);
        for (int i = 0; i < 3; ++i) {
            // Each channel gets its own root: 0x11, 0x12 and 0x13.
            const auto root = filled<32>(std::uint8_t(0x11 + i));
            OK(s->create_channel(names[i], root, alice, bob));
            if (i == 2) continue;  // "three" stays as created
            for (int j = 0; j < 4; ++j) OK(s->queue(names[i], txt("pending " + std::to_string(i) + "." + std::to_string(j))));
            OK(s->mark_delivered(names[i], 1));
            OK(s->drop_delivered(names[i]));
            // The later mark leaves delivered entries still in the pending list alongside
            // undelivered ones.
            OK(s->mark_delivered(names[i], 3));  // delivered, not yet dropped
            OK(s->publish_prekey(names[i], 1000 + std::uint64_t(i)));
            OK(s->publish_prekey(names[i], 2000));
            // The sender composes with the channel's root and peer, so the channel can receive its
            // envelopes.
            offline::SenderOffline tx(root, bob);
            std::vector<Bytes> env;
            for (int j = 0; j < 6; ++j) env.push_back(*tx.compose(txt("received " + std::to_string(i) + "." + std::to_string(j))));
            OK(s->ingest(names[i], env[0]));
            // Envelopes 0, 1 and 4 are received and 5 never is, leaving received, skipped and
            // unreached positions.
            std::vector<ByteView> batch{env[1], env[4]};  // 2 and 3 skipped: their keys are kept
            auto r = s->ingest_batch(names[i], batch);
            OK(r && (*r)[0] && (*r)[1]);
            // Acknowledging the first batch item leaves envelope 0's and envelope 4's contents in
            // the inbox.
            OK(s->ack(names[i], (*r)[0]->id));
        }
        out.open(path + ".expect", std::ios::binary);
        blob(s->identity_public_key());
        num(s->generation());
        // Channels are written in this fixed lexical order, not creation order.
        for (const char* n : {"one", "three", "two"}) {
            blob(txt(n));
            blob(s->export_channel(n)->bytes());
            blob(s->export_receiving_state(n)->bytes());
            auto p = *s->pending(n);
            num(p.size());
            for (auto& [seq, e] : p) { num(seq); blob(e); }
            auto in = *s->inbox(n);
            num(in.size());
            for (auto& it : in) { num(it.id); blob(it.content.bytes()); }
        }
    }
    return 0;
}
