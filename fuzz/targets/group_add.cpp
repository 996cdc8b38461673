// GroupSession::add on a sequence of records.
//
// Input: records (u16 length || from || record)*: `from` (1 byte) picks the
// channel the record came on (0 alice, 1 carol, 2 bob = the session's own
// id, else a party named by that byte). The session is a member (bob)
// holding alice's epochs 0 and 1 and carol's epoch 0. Asserted per record:
//   - a refusal, and `Unchanged`, leave the snapshot byte-for-byte as it was;
//   - an accepted record is 141 bytes, version 1, of this group, from the
//     channel it came on, not the own id, index below 2^64 - 1; afterwards
//     its epoch is held for its sender, no sender holds more than two
//     epochs, and adding the same record again is `Unchanged`.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "../fuzz_support.hpp"
#include "../group_fixtures.hpp"

using namespace quenzel_core;
using quenzel_fuzz::require;
namespace fx = quenzel_fuzz::group_fx;

namespace {

Bytes snap(const group::GroupSession& s) {
    const SecretBytes b = s.snapshot();
    return Bytes(b.bytes().begin(), b.bytes().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes fresh = snap(fx::receiver());
    auto s = *group::GroupSession::restore(fresh);

    for (ByteView rec : quenzel_fuzz::split_records(ByteView(data, size))) {
        if (rec.empty()) continue;
        ByteArray<32> from = rec[0] == 0 ? fx::alice : rec[0] == 1 ? fx::carol : rec[0] == 2 ? fx::bob : quenzel_fuzz::filled<32>(rec[0]);
        const ByteView record = rec.subspan(1);
        const Bytes before = snap(s);
        const auto r = s.add(record, from);
        if (!r || *r == group::AddOutcome::Unchanged) {
            require(snap(s) == before, "a refused or repeated record changed the session");
            continue;
        }
        require(record.size() == group::record_len && record[0] == 1, "form");
        require(std::equal(fx::group_id.begin(), fx::group_id.end(), record.begin() + 1), "group");
        require(std::equal(from.begin(), from.end(), record.begin() + 33) && from != fx::bob, "sender");
        require(quenzel_fuzz::load_u64_be(record.subspan(69).first<8>()) != UINT64_MAX, "index");
        const std::uint32_t epoch = (std::uint32_t{record[65]} << 24) | (std::uint32_t{record[66]} << 16) |
                                    (std::uint32_t{record[67]} << 8) | record[68];
        const auto epochs = s.epochs_of(from);
        require(std::find(epochs.begin(), epochs.end(), epoch) != epochs.end(), "the record's epoch is held");
        require(epochs.size() <= group::max_epochs && s.sender_count() <= group::max_senders, "limits");
        const Bytes after = snap(s);
        require(s.add(record, from) == group::AddOutcome::Unchanged && snap(s) == after, "a second add is Unchanged");
    }
    return 0;
}
