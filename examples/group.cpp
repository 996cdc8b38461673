// Three members of one group, Alice, Bob and Carol: each hands its sender key
// to the others, Alice writes once for both, Carol leaves, and Alice and Bob
// check each other's identity keys with a safety number. Exits with status 1
// at the first result that is not what the library promises.
//
// The distribution records are handed over directly here; in an application
// each one travels as the content of an envelope of the two-party channel
// between the two members (it carries a chain key), and `add` is told which
// channel it came on.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenzel_core/crypto.hpp"
#include "quenzel_core/fingerprint.hpp"
#include "quenzel_core/group.hpp"
#include "quenzel_core/identity.hpp"

using namespace quenzel_core;
using group::GroupSession;

namespace {

void expect(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok:    " : "FAILED:", what);
    if (!ok) std::exit(1);
}

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Member {
    ByteArray<32> id;
    GroupSession session;
};

// `from` hands its current sender key to `to`.
void hand_over(const Member& from, Member& to) {
    const auto record = from.session.distribution();
    expect(record && to.session.add(record->bytes(), from.id) == group::AddOutcome::Added, "record taken");
}

}  // namespace

int main() {
    // The application names the group and knows its members' party ids.
    const auto group_id = crypto::random_array<32>();
    const auto alice_id = crypto::random_array<32>(), bob_id = crypto::random_array<32>(), carol_id = crypto::random_array<32>();
    Member alice{alice_id, GroupSession::create(group_id, alice_id)};
    Member bob{bob_id, GroupSession::create(group_id, bob_id)};
    Member carol{carol_id, GroupSession::create(group_id, carol_id)};
    for (Member* from : {&alice, &bob, &carol})
        for (Member* to : {&alice, &bob, &carol})
            if (from != to) hand_over(*from, *to);

    // One message, encrypted once, read by both others.
    const auto message = alice.session.encrypt(text("lunch at noon?"));
    expect(message.has_value(), "alice encrypts once for the group");
    for (Member* m : {&bob, &carol}) {
        const auto got = m->session.decrypt(*message);
        expect(got && as_text(got->content) == "lunch at noon?" && got->sender_id == alice.id, "read as alice's");
    }
    expect(bob.session.decrypt(*message) == std::unexpected(group::GroupError::Chain(group::AsyncError::Replay)),
           "a second delivery is a replay");

    // Carol leaves. Every remaining member removes her, which drops her keys
    // and rotates its own, and hands its new key to the others.
    const auto alice_new = alice.session.remove(carol.id);
    const auto bob_new = bob.session.remove(carol.id);
    expect(alice_new && bob_new, "alice and bob remove carol");
    expect(bob.session.add(alice_new->bytes(), alice.id) == group::AddOutcome::Added, "bob takes alice's new key");
    expect(alice.session.add(bob_new->bytes(), bob.id) == group::AddOutcome::Added, "alice takes bob's new key");

    const auto after = bob.session.encrypt(text("just us now"));
    expect(after && as_text(alice.session.decrypt(*after)->content) == "just us now", "alice reads bob");
    const auto refused = carol.session.decrypt(*after);
    expect(!refused && refused.error() == group::GroupError::UnknownEpoch(), "carol cannot: UnknownEpoch");
    std::printf("        carol's refusal: %s\n", to_string(refused.error()).c_str());

    // Alice and Bob compare a safety number of their identity keys (the keys
    // that sign their prekey bundles), read aloud or scanned.
    const auto alice_identity = identity::Identity::generate();
    const auto bob_identity = identity::Identity::generate();
    const auto on_alice = fingerprint::safety_number(alice_identity.public_key(), alice.id, bob_identity.public_key(), bob.id);
    const auto on_bob = fingerprint::safety_number(bob_identity.public_key(), bob.id, alice_identity.public_key(), alice.id);
    std::printf("        safety number: %s\n", on_alice.display().c_str());
    expect(on_alice == on_bob, "both screens show the same digits");
    const auto alice_code = fingerprint::scannable(alice_identity.public_key(), alice.id, bob_identity.public_key(), bob.id);
    const auto bob_code = fingerprint::scannable(bob_identity.public_key(), bob.id, alice_identity.public_key(), alice.id);
    expect(fingerprint::compare_scanned(alice_code, bob_code), "alice scans bob's code: match");
    return 0;
}
