// Every refusal the core can give maps to a status whose text is the core's
// own textual form of that refusal, and no two refusals share a status; the
// same for every store error.
#include <cstdio>
#include <set>
#include <string>

#include "internal/support.hpp"

using namespace quenzel_core;

int main() {
    int failures = 0;
    std::set<qz_status> seen;
    auto check = [&](qz_status s, const std::string& core_text) {
        if (core_text != qz_status_text(s)) {
            std::printf("status %d reads \"%s\", the core says \"%s\"\n", s, qz_status_text(s), core_text.c_str());
            ++failures;
        }
        if (!seen.insert(s).second) {
            std::printf("status %d given for two refusals\n", s);
            ++failures;
        }
    };
    using offline::OfflineError;
    check(quenzel_capi::status_of(OfflineError::Malformed()), offline::to_string(OfflineError::Malformed()));
    check(quenzel_capi::status_of(OfflineError::UnknownPrekey()), offline::to_string(OfflineError::UnknownPrekey()));
    for (auto e : {offline::AsyncError::Malformed, offline::AsyncError::Replay, offline::AsyncError::TooManySkipped,
                   offline::AsyncError::Decrypt})
        check(quenzel_capi::status_of(OfflineError::Chain(e)), offline::to_string(OfflineError::Chain(e)));
    for (auto e : {media::MediaError::TooLarge, media::MediaError::Corrupt, media::MediaError::InvalidMime})
        check(quenzel_capi::status_of(e), std::string(media::to_string(e)));
    // Store errors read as the store's names; a refused envelope reads as
    // the refusal it wraps.
    using store::Code;
    for (auto c : {Code::NotAStore, Code::NewerSchema, Code::WrongKey, Code::Damaged, Code::Busy, Code::DiskFull,
                   Code::Io, Code::NoChannel, Code::ChannelExists, Code::BadInput, Code::Refused, Code::NotFound,
                   Code::RolledBack})
        check(quenzel_capi::status_of(store::Error(c)), store::to_string(store::Error(c)));
    for (const OfflineError& e : {OfflineError::Malformed(), OfflineError::UnknownPrekey(),
                                  OfflineError::Chain(offline::AsyncError::Replay)})
        if (quenzel_capi::status_of(store::Error::rejected(e)) != quenzel_capi::status_of(e)) {
            std::printf("Rejected(%s) does not read as the refusal\n", offline::to_string(e).c_str());
            ++failures;
        }
    // Group refusals read as the core's texts too; those that share a text
    // with a refusal above share its status, the others have their own.
    using group::GroupError;
    std::set<qz_status> group_seen;
    for (const GroupError& e :
         {GroupError::Malformed(), GroupError::WrongGroup(), GroupError::WrongSender(), GroupError::UnknownSender(),
          GroupError::UnknownEpoch(), GroupError::BadSignature(), GroupError::Chain(offline::AsyncError::Replay),
          GroupError::Chain(offline::AsyncError::TooManySkipped), GroupError::Chain(offline::AsyncError::Decrypt),
          GroupError::TooLarge(), GroupError::Conflict(), GroupError::StaleEpoch(), GroupError::TooManyMembers(),
          GroupError::Exhausted()}) {
        const qz_status s = quenzel_capi::status_of(e);
        if (group::to_string(e) != qz_status_text(s)) {
            std::printf("group refusal %s reads \"%s\"\n", group::to_string(e).c_str(), qz_status_text(s));
            ++failures;
        }
        if (!group_seen.insert(s).second) {
            std::printf("status %d given for two group refusals\n", s);
            ++failures;
        }
        if (quenzel_capi::status_of(store::Error::group_rejected(e)) != s) {
            std::printf("GroupRejected(%s) does not read as the refusal\n", group::to_string(e).c_str());
            ++failures;
        }
    }
    for (auto c : {Code::NoGroup, Code::GroupExists})
        check(quenzel_capi::status_of(store::Error(c)), store::to_string(store::Error(c)));
    if (failures == 0) std::puts("all refusal texts match the core");
    return failures == 0 ? 0 : 1;
}
