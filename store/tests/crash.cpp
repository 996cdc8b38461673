// Crash test: a workload process killed with SIGKILL at random moments.
//
//   store_crash [seconds] [kills] [seed]     parent (the test)
//   store_crash --child <path> <seed> <fd>   workload (started by the parent)
//
// The workload runs two channels of one conversation in one store ("a" sends
// as alice and receives bob's envelopes, "b" the reverse): queue (sometimes
// with the other side's bundle), ingest in and out of order, duplicates,
// delivered marks, drops, acks, prekeys. After each call has returned, it
// writes one line to the pipe saying what the call reported; a line is one
// write(2) shorter than PIPE_BUF, so it arrives whole or not at all. Before
// `mark_delivered` and `ack` it also writes their intent: a kill between the
// commit and the report leaves the parent knowing that the call may have
// happened, and only then may the item be gone.
//
// After each kill the parent checks the file with `PRAGMA integrity_check`,
// opens the store and checks, against everything ever reported:
//   seq     no (channel, seq) was reported with two different envelopes, and
//           the outbox holds no other envelope under a reported seq;
//   queued  every reported envelope is in the outbox (pending or delivered),
//           unless it may have been marked delivered (and then dropped);
//   inbox   every reported content is in the inbox under its id unless it
//           may have been acknowledged, and no content is in the inbox twice;
//   replay  every envelope whose content was reported received (acknowledged
//           or not) is refused;
//   skipped every reported envelope not reported received, below the
//           receiver's next index, opens now (or was received before the
//           kill without a report: then its content is in the inbox or was
//           acknowledged).
// Three groups of one conversation live in the same store ("ga" as alice,
// "gb" as bob, "gc" as carol, whose records come on channel "c", local alice
// and peer carol, which carries nothing else), so each session holds up to
// two other senders, each in a row of its own: each encrypts (reporting
// every message with its epoch and index), decrypts the others' messages
// (held when their record has not come yet), takes the others' records,
// acknowledges, distributes its record into its channel (the envelope
// reported as a queued one; "ga" into "a", "gb" into "b", "gc" nowhere) and
// sometimes rotates.
// After each kill the parent also checks:
//   gindex  no (group, epoch, index) was reported with two different
//           messages, and each group's sender key is past every reported
//           index;
//   ginbox  every reported group content is in the group's inbox under its
//           id unless it may have been acknowledged, and none is there twice;
//   greplay every message whose content was reported received is refused
//           (Chain(Replay)).
// It prints the number of kills and of each check, and fails on any
// violation.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quenzel_core/store.hpp"

using namespace quenzel_core;
using store::Store;

namespace {

constexpr ByteArray<32> key = [] { ByteArray<32> a{}; a.fill(0x4B); return a; }();
constexpr ByteArray<32> root = [] { ByteArray<32> a{}; a.fill(0x11); return a; }();
constexpr ByteArray<32> alice = [] { ByteArray<32> a{}; a.fill(0xA1); return a; }();
constexpr ByteArray<32> bob = [] { ByteArray<32> a{}; a.fill(0xB2); return a; }();
constexpr ByteArray<32> carol = [] { ByteArray<32> a{}; a.fill(0xC3); return a; }();
constexpr std::uint64_t expiry = 1'000'000;
// Envelopes of contents up to 200 bytes are 280 bytes long without a mix
// header and longer with one.
constexpr std::size_t plain_envelope_len = 280;

std::string peer_of(const std::string& ch) { return ch == "a" ? "b" : "a"; }

std::string hex(ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// A tag over the whole content (records distributed into the channels share
// their first bytes): 64-bit FNV-1a.
std::string tag_of(ByteView content) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto x : content) h = (h ^ x) * 0x100000001b3ull;
    ByteArray<8> b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
    return hex(b);
}

constexpr ByteArray<32> group_id = [] { ByteArray<32> a{}; a.fill(0x6A); return a; }();
// The group that sends as the channel's local party, and the other group.
const char* const groups[] = {"ga", "gb", "gc"};
ByteArray<32> self_of(const std::string& g);  // below the parties
// The channel whose peer is the group's own party, on which its records come.
std::string records_from(const std::string& g) { return g == "ga" ? "b" : g == "gb" ? "a" : "c"; }

ByteArray<32> self_of(const std::string& g) { return g == "ga" ? alice : g == "gb" ? bob : carol; }

// ---- the workload ----

void report(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

// Whether an envelope may be delivered now: a mixed envelope re-seeds the
// chain at its own index, so it opens only when the receiver has reached
// exactly that index, and nothing after it opens before it.
bool deliverable(std::uint64_t seq, const std::vector<std::pair<std::uint64_t, Bytes>>& pending, std::uint64_t rx_next) {
    for (const auto& [m, env] : pending) {
        if (env.size() <= plain_envelope_len || m > seq) continue;
        if (m < seq || rx_next != m) return false;
    }
    return true;
}

int child(const std::string& path, std::uint64_t seed, int fd) {
    auto opened = Store::open(path, key);
    if (!opened) {
        std::fprintf(stderr, "child: open: %s\n", store::to_string(opened.error()).c_str());
        return 2;
    }
    Store& s = *opened;
    for (const char* ch : {"a", "b"}) {
        if (s.channel(ch)) continue;
        const bool is_a = std::string(ch) == "a";
        if (!s.create_channel(ch, root, is_a ? alice : bob, is_a ? bob : alice)) return 2;
    }
    if (!s.channel("c") && !s.create_channel("c", root, alice, carol)) return 2;
    for (const char* g : groups) {
        if (s.group_session(g)) continue;
        if (!s.create_group(g, group_id, self_of(g))) return 2;
    }
    std::mt19937_64 rng(seed);
    std::map<std::string, std::vector<Bytes>> group_sent;  // messages of this run, per sending group
    std::map<std::string, bool> may_distribute;             // the group encrypted since its last record went out
    std::map<std::string, std::vector<prekey::PrekeyBundle>> bundles;  // usable by the named sender
    std::map<std::string, std::vector<Bytes>> received;                // envelopes ingested, per receiver
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

    for (std::uint64_t step = 0;; ++step) {
        const std::string ch = (rng() & 1) ? "a" : "b";
        const std::string peer = peer_of(ch);
        const unsigned action = static_cast<unsigned>(rng() % 100);
        if (rng() % 5 < 2) {  // group work on g; o is one of the other groups
            const std::string g = groups[pick(3)];
            const std::string o = groups[(std::ranges::find(groups, g) - std::begin(groups) + 1 + pick(2)) % 3];
            const unsigned ga = static_cast<unsigned>(rng() % 100);
            if (ga < 35) {  // encrypt
                Bytes content(8 + pick(90));
                for (auto& x : content) x = static_cast<std::uint8_t>(rng());
                const std::uint32_t epoch = s.group_session(g)->epoch();
                auto m = s.group_encrypt(g, content);
                if (!m) continue;
                report(fd, "GE " + g + " " + std::to_string(epoch) + " " + hex(ByteView(*m).subspan(69, 8)) + " " +
                               tag_of(content) + " " + hex(*m));
                group_sent[g].push_back(std::move(*m));
                may_distribute[g] = true;
            } else if (ga < 65) {  // decrypt one of o's messages of this run
                const auto& sent = group_sent[o];
                if (sent.empty()) continue;
                const Bytes& m = sent[pick(sent.size())];
                auto r = s.group_decrypt(g, m);
                if (r && r->item)
                    report(fd, "GI " + g + " " + std::to_string(r->item->id) + " " + tag_of(r->item->content.bytes()) +
                                   " " + hex(ByteView(m).subspan(65, 12)) + " " + o);
            } else if (ga < 75) {  // take o's current record, as if it came on the channel from o's party
                const auto rec = s.group_session(o)->distribution();
                if (rec) (void)s.add_group_record(g, records_from(o), rec->bytes());
            } else if (ga < 88) {  // acknowledge a group inbox item
                auto inbox = *s.group_inbox(g);
                if (inbox.empty()) continue;
                const store::GroupInboxItem& it = inbox[pick(inbox.size())];
                report(fd, "Ga " + g + " " + std::to_string(it.id));  // intent
                if (s.group_ack(g, it.id)) report(fd, "GA " + g + " " + std::to_string(it.id));
            } else {  // distribute the record into g's channel (a fresh one: after an encrypt), or rotate
                if (g == "gc") {  // no channel: a rotation alone
                    if (ga >= 96) (void)s.rotate_group(g);
                    continue;
                }
                const std::string gch = g == "ga" ? "a" : "b";
                const std::string_view to[] = {gch};
                if (ga < 96 && may_distribute[g]) {
                    const auto rec = s.group_session(g)->distribution();
                    if (!rec) continue;
                    const std::string tag = tag_of(rec->bytes());
                    auto q = s.distribute(g, to);
                    if (!q) {
                        if (q.error() == store::Code::Refused) (void)s.drop_delivered(gch);
                        continue;
                    }
                    may_distribute[g] = false;
                    report(fd, "Q " + gch + " " + std::to_string((*q)[0].seq) + " " + tag + " " + hex((*q)[0].envelope));
                } else if (ga >= 96) {
                    auto r = s.rotate_group(g, to);
                    if (!r) {
                        if (r.error() == store::Code::Refused) (void)s.drop_delivered(gch);
                        continue;
                    }
                    may_distribute[g] = false;
                    report(fd, "Q " + gch + " " + std::to_string(r->queued[0].seq) + " " + tag_of(r->record.bytes()) + " " +
                                   hex(r->queued[0].envelope));
                }
            }
            continue;
        }
        if (action < 30) {  // queue on ch
            Bytes content(8 + pick(150));
            for (auto& x : content) x = static_cast<std::uint8_t>(rng());
            const bool mixed = !bundles[ch].empty() && pick(4) == 0;
            auto q = mixed ? s.queue(ch, content, bundles[ch].back()) : s.queue(ch, content);
            if (mixed) bundles[ch].pop_back();
            if (q) report(fd, "Q " + ch + " " + std::to_string(q->seq) + " " + tag_of(content) + " " + hex(q->envelope));
            else if (q.error() == store::Code::Refused) (void)s.drop_delivered(ch);
        } else if (action < 60) {  // deliver one of peer's pending envelopes to ch, or a batch
            const auto all = *s.pending(peer);
            const std::uint64_t rx_next = s.channel(ch)->rx().next_index();
            std::vector<std::pair<std::uint64_t, Bytes>> pending;
            for (const auto& p : all)
                if (deliverable(p.first, all, rx_next)) pending.push_back(p);
            if (pending.empty()) continue;
            std::vector<std::pair<std::uint64_t, Bytes>> chosen;
            const std::size_t n = pick(3) == 0 ? 1 + pick(4) : 1;
            for (std::size_t i = 0; i < n && !pending.empty(); ++i) {
                const std::size_t k = pick(pending.size());
                chosen.push_back(pending[k]);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
            }
            std::vector<ByteView> envs;
            for (const auto& c : chosen) envs.push_back(c.second);
            auto r = s.ingest_batch(ch, envs);
            if (!r) continue;
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                const auto& [seq, env] = chosen[i];
                if ((*r)[i]) {
                    const store::InboxItem& it = *(*r)[i];
                    report(fd, "I " + ch + " " + std::to_string(it.id) + " " + tag_of(it.content.bytes()) + " " +
                                   std::to_string(seq));
                    received[ch].push_back(env);
                } else if ((*r)[i].error().refusal() != offline::OfflineError::Chain(sendchain::AsyncError::Replay)) {
                    continue;  // not received: stays pending
                }
                // Received now or before a kill: the sender may mark it.
                report(fd, "m " + peer + " " + std::to_string(seq));  // intent: it may be delivered from here on
                if (s.mark_delivered(peer, seq)) report(fd, "M " + peer + " " + std::to_string(seq));
            }
        } else if (action < 68) {  // a duplicate of something received
            if (received[ch].empty()) continue;
            const Bytes& env = received[ch][pick(received[ch].size())];
            if (s.ingest(ch, env)) {
                std::fprintf(stderr, "child: a duplicate was accepted\n");
                return 4;
            }
        } else if (action < 85) {  // acknowledge the oldest or a random inbox item
            auto inbox = *s.inbox(ch);
            if (inbox.empty()) continue;
            const store::InboxItem& it = inbox[pick(2) ? 0 : pick(inbox.size())];
            report(fd, "a " + ch + " " + std::to_string(it.id) + " " + tag_of(it.content.bytes()));  // intent
            if (s.ack(ch, it.id)) report(fd, "A " + ch + " " + std::to_string(it.id) + " " + tag_of(it.content.bytes()));
        } else if (action < 92) {
            auto n = s.drop_delivered(ch);
            if (n) report(fd, "D " + ch + " " + std::to_string(*n));
        } else {  // ch publishes a prekey for its peer's next mixed envelope
            if (s.channel(ch)->rx().prekey_count() >= 8) continue;
            auto b = s.publish_prekey(ch, expiry);
            if (b) bundles[peer].push_back(std::move(*b));
        }
    }
}

// ---- the parent ----

struct Log {
    std::map<std::pair<std::string, std::uint64_t>, Bytes> queued;  // (sender, seq) -> envelope
    std::map<std::pair<std::string, std::uint64_t>, std::string> tags;  // (sender, seq) -> content tag
    std::set<std::pair<std::string, std::uint64_t>> delivered;      // (sender, seq) possibly marked
    struct Got {
        std::string tag;
        std::string sender;
        std::uint64_t seq;
        bool acked = false;  // possibly acknowledged
    };
    std::map<std::pair<std::string, std::uint64_t>, Got> inbox;  // (receiver, inbox id) -> content
    std::set<std::pair<std::string, std::string>> acked_tags;    // (receiver, tag)
    std::set<std::pair<std::string, std::uint64_t>> received;    // (sender, seq) whose content was received
    // Groups: (group, epoch, index) -> message sent; (group, inbox id) ->
    // (content tag, sender's (epoch, index) key, possibly acknowledged).
    std::map<std::tuple<std::string, std::uint32_t, std::uint64_t>, Bytes> gsent;
    struct GGot {
        std::string tag;
        std::uint32_t epoch;
        std::uint64_t index;
        std::string from;  // the sending group
        bool acked = false;
    };
    std::map<std::pair<std::string, std::uint64_t>, GGot> ginbox;
};

struct Tally {
    std::uint64_t kills = 0, integrity = 0, seq = 0, queued = 0, inbox = 0, replay = 0, skipped = 0;
    std::uint64_t gindex = 0, ginbox = 0, greplay = 0;
    std::size_t gsenders = 0;  // the most other senders one group session held at a check
    std::vector<std::string> violations;
    void fail(const std::string& what) {
        if (violations.size() < 20) violations.push_back(what);
    }
};

void apply_line(const std::string& line, Log& log, Tally& t) {
    std::istringstream in(line);
    std::string op, ch;
    in >> op >> ch;
    if (op == "Q") {
        std::uint64_t seq;
        std::string tag, env;
        in >> seq >> tag >> env;
        const auto [it, fresh] = log.queued.try_emplace({ch, seq}, unhex(env));
        log.tags[{ch, seq}] = tag;
        ++t.seq;
        if (!fresh && it->second != unhex(env)) t.fail("seq " + ch + "/" + std::to_string(seq) + " handed out twice");
    } else if (op == "I") {
        std::uint64_t id, seq;
        std::string tag;
        in >> id >> tag >> seq;
        log.inbox[{ch, id}] = Log::Got{tag, peer_of(ch), seq};
        log.received.insert({peer_of(ch), seq});
    } else if (op == "A" || op == "a") {
        std::uint64_t id;
        std::string tag;
        in >> id >> tag;
        if (auto it = log.inbox.find({ch, id}); it != log.inbox.end()) it->second.acked = true;
        log.acked_tags.insert({ch, tag});
    } else if (op == "M" || op == "m") {
        std::uint64_t seq;
        in >> seq;
        log.delivered.insert({ch, seq});
    } else if (op == "GE") {  // ch is the group here
        std::uint32_t epoch;
        std::string index, tag, msg;
        in >> epoch >> index >> tag >> msg;
        const auto [it, fresh] = log.gsent.try_emplace({ch, epoch, std::stoull(index, nullptr, 16)}, unhex(msg));
        ++t.gindex;
        if (!fresh && it->second != unhex(msg))
            t.fail("group index " + ch + "/" + std::to_string(epoch) + "/" + index + " handed out twice");
    } else if (op == "GI") {
        std::uint64_t id;
        std::string tag, at, from;
        in >> id >> tag >> at >> from;
        const Bytes k = unhex(at);
        std::uint32_t epoch = 0;
        std::uint64_t index = 0;
        for (std::size_t i = 0; i < 4; ++i) epoch = (epoch << 8) | k[i];
        for (std::size_t i = 4; i < 12; ++i) index = (index << 8) | k[i];
        log.ginbox[{ch, id}] = Log::GGot{tag, epoch, index, from};
    } else if (op == "GA" || op == "Ga") {
        std::uint64_t id;
        in >> id;
        if (auto it = log.ginbox.find({ch, id}); it != log.ginbox.end()) it->second.acked = true;
    }
}

bool integrity_ok(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            ok = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") == 0;
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return ok;
}

void check(const std::string& path, Log& log, Tally& t) {
    if (!std::filesystem::exists(path)) return;  // killed before the store was made
    ++t.integrity;
    if (!integrity_ok(path)) t.fail("integrity_check after kill " + std::to_string(t.kills));
    auto opened = Store::open(path, key);
    if (!opened) {
        t.fail("open after kill " + std::to_string(t.kills) + ": " + store::to_string(opened.error()));
        return;
    }
    Store& s = *opened;
    for (const std::string ch : {"a", "b"}) {
        const outbox::OfflineChannel* c = s.channel(ch);
        if (!c) return;  // killed before the channels were made
        std::map<std::uint64_t, const outbox::OutboxItem*> items;
        for (const auto& i : c->items()) items[i.seq] = &i;
        for (const auto& [k, env] : log.queued) {
            if (k.first != ch) continue;
            ++t.queued;
            const auto it = items.find(k.second);
            if (it == items.end()) {
                if (!log.delivered.contains(k)) t.fail("queued " + ch + "/" + std::to_string(k.second) + " lost");
            } else if (it->second->blob != env) {
                t.fail("outbox holds another envelope under " + ch + "/" + std::to_string(k.second));
            }
            if (k.second >= c->tx().next_index()) t.fail("sender index below a handed-out seq on " + ch);
        }
    }
    for (const std::string g : groups) {
        const group::GroupSession* gs = s.group_session(g);
        if (!gs) return;  // killed before the groups were made
        t.gsenders = std::max(t.gsenders, gs->sender_count());
        for (const auto& [k, msg] : log.gsent) {
            if (std::get<0>(k) != g) continue;
            const auto [epoch, index] = std::pair{std::get<1>(k), std::get<2>(k)};
            if (epoch > gs->epoch() || (epoch == gs->epoch() && index >= gs->next_index()))
                t.fail("sender key of " + g + " not past a handed-out index");
        }
        const auto inbox = s.group_inbox(g);
        if (!inbox) {
            t.fail("group inbox of " + g + ": " + store::to_string(inbox.error()));
            continue;
        }
        std::map<std::uint64_t, std::string> have;
        std::map<std::string, int> count;
        for (const auto& it : *inbox) {
            const std::string tag = tag_of(it.content.bytes());
            have[it.id] = tag;
            if (++count[tag] > 1) t.fail("content twice in the group inbox of " + g);
        }
        for (const auto& [k, got] : log.ginbox) {
            if (k.first != g) continue;
            if (!got.acked) {
                ++t.ginbox;
                const auto it = have.find(k.second);
                if (it == have.end() || it->second != got.tag) t.fail("received content missing from the group inbox of " + g);
            }
            const auto sent = log.gsent.find({got.from, got.epoch, got.index});
            if (sent == log.gsent.end()) continue;
            ++t.greplay;
            // Refused as a replay; or, once the receiver dropped that epoch
            // (a sender holds at most two), held as of an unknown epoch.
            const group::PartyId sender = self_of(got.from);
            const auto epochs = s.group_session(g)->epochs_of(sender);  // valid until the decrypt below
            const bool dropped = std::ranges::find(epochs, got.epoch) == epochs.end();
            const auto again = s.group_decrypt(g, sent->second);
            const bool ok = again ? (!again->item && dropped)
                                  : again.error().group_refusal() == group::GroupError::Chain(sendchain::AsyncError::Replay);
            if (!ok)
                t.fail("a received group message was not refused as a replay on " + g + ": " +
                       (again ? std::string(again->item ? "opened" : "held") : store::to_string(again.error())));
        }
    }
    for (const std::string ch : {"a", "b"}) {
        const auto inbox = s.inbox(ch);
        if (!inbox) {
            t.fail("inbox of " + ch + ": " + store::to_string(inbox.error()));
            continue;
        }
        std::map<std::uint64_t, std::string> have;
        std::map<std::string, int> count;
        for (const auto& it : *inbox) {
            const std::string tag = tag_of(it.content.bytes());
            have[it.id] = tag;
            if (++count[tag] > 1) t.fail("content twice in the inbox of " + ch);
        }
        for (const auto& [k, got] : log.inbox) {
            if (k.first != ch || got.acked) continue;
            ++t.inbox;
            const auto it = have.find(k.second);
            if (it == have.end() || it->second != got.tag) t.fail("received content missing from the inbox of " + ch);
        }
        // Replays: every received envelope is refused.
        const std::string sender = peer_of(ch);
        for (const auto& k : log.received) {
            if (k.first != sender) continue;
            const auto env = log.queued.find(k);
            if (env == log.queued.end()) continue;
            ++t.replay;
            if (s.ingest(ch, env->second)) t.fail("a received envelope opened again on " + ch);
        }
        // Envelopes stepped over and not yet received open now.
        std::vector<std::pair<std::uint64_t, Bytes>> pending;
        for (const auto& [k, env] : log.queued)
            if (k.first == sender) pending.emplace_back(k.second, env);
        const std::uint64_t next = s.channel(ch)->rx().next_index();
        for (const auto& [seq, env] : pending) {
            if (seq >= next || log.received.contains({sender, seq})) continue;
            ++t.skipped;
            auto r = s.ingest(ch, env);
            if (r) {
                log.inbox[{ch, r->id}] = Log::Got{tag_of(r->content.bytes()), sender, seq};
                log.received.insert({sender, seq});
                continue;
            }
            // Received before the kill without a report: its content must
            // then be in the inbox, or have been acknowledged.
            const std::string& tag = log.tags.at({sender, seq});
            bool found = log.acked_tags.contains({ch, tag});
            if (const auto inbox_now = s.inbox(ch); inbox_now) {
                for (const auto& it : *inbox_now) {
                    if (tag_of(it.content.bytes()) != tag) continue;
                    found = true;
                    log.inbox[{ch, it.id}] = Log::Got{tag, sender, seq};
                }
            }
            if (found) log.received.insert({sender, seq});
            else t.fail("envelope " + sender + "/" + std::to_string(seq) + " in flight at a kill no longer opens on " + ch +
                        ": " + store::to_string(r.error()));
        }
    }
}

int parent(double seconds, std::uint64_t kills, std::uint64_t seed, const char* self) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qz_crash_" + std::to_string(::getpid()) + ".db")).string();
    // The store and its WAL, and the half-made new stores of children
    // killed while creating one (path + ".new-" + random).
    const auto cleanup = [&path] {
        const std::string name = std::filesystem::path(path).filename().string();
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            if (e.path().filename().string().starts_with(name)) std::filesystem::remove(e.path());
    };
    cleanup();
    Log log;
    Tally t;
    std::mt19937_64 rng(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::uint64_t lines = 0;
    while (t.kills < kills && elapsed() < seconds) {
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        const std::string child_seed = std::to_string(rng());
        const std::string fd = std::to_string(fds[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::execl(self, self, "--child", path.c_str(), child_seed.c_str(), fd.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(fds[1]);
        // Random moment: mostly within the first operations, sometimes later.
        const auto delay = std::chrono::microseconds(2000 + rng() % (rng() % 4 == 0 ? 200000 : 40000));
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFSIGNALED(status)) {
            std::fprintf(stderr, "workload ended by itself (status %d)\n", status);
            return 1;
        }
        ++t.kills;
        std::string buf;
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) buf.append(chunk, static_cast<std::size_t>(n));
        ::close(fds[0]);
        std::istringstream in(buf);
        for (std::string line; std::getline(in, line);) {
            apply_line(line, log, t);
            ++lines;
        }
        check(path, log, t);
    }
    cleanup();
    std::printf("crash test: %llu kills in %.1f s, %llu reported results\n", static_cast<unsigned long long>(t.kills), elapsed(),
                static_cast<unsigned long long>(lines));
    std::printf("checks: integrity %llu, seq %llu, queued %llu, inbox %llu, replay %llu, skipped %llu\n",
                static_cast<unsigned long long>(t.integrity), static_cast<unsigned long long>(t.seq),
                static_cast<unsigned long long>(t.queued), static_cast<unsigned long long>(t.inbox),
                static_cast<unsigned long long>(t.replay), static_cast<unsigned long long>(t.skipped));
    std::printf("group checks: index %llu, inbox %llu, replay %llu; at most %zu other senders in one session\n",
                static_cast<unsigned long long>(t.gindex), static_cast<unsigned long long>(t.ginbox),
                static_cast<unsigned long long>(t.greplay), t.gsenders);
    for (const auto& v : t.violations) std::printf("VIOLATION: %s\n", v.c_str());
    if (!t.violations.empty()) return 1;
    if (t.kills < 50 || t.replay == 0 || t.skipped == 0 || t.inbox == 0 || t.gindex == 0 || t.ginbox == 0 ||
        t.greplay == 0 || t.gsenders < 2) {
        std::printf("too little was exercised\n");
        return 1;
    }
    std::printf("all invariants held\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(argv[2], std::stoull(argv[3]), std::stoi(argv[4]));
    const double seconds = argc > 1 ? std::stod(argv[1]) : 60;
    const std::uint64_t kills = argc > 2 ? std::stoull(argv[2]) : 300;
    const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
    return parent(seconds, kills, seed, argv[0]);
}
