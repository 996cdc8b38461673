// Status texts, the version query and the wiping buffer release.
#include <cstdlib>

#include "internal/support.hpp"
#include "quenzel_core/secret.hpp"

namespace quenzel_capi {

using quenzel_core::group::GroupError;
using quenzel_core::media::MediaError;
using quenzel_core::offline::AsyncError;
using quenzel_core::offline::OfflineError;

// The first switch maps the kinds that carry no further detail. Chain breaks out to the second
// switch, which picks the status from the chain error the exception carries.
qz_status status_of(const OfflineError& e) noexcept {
    switch (e.kind()) {
        case OfflineError::Kind::Malformed: return QZ_MALFORMED;
        case OfflineError::Kind::UnknownPrekey: return QZ_UNKNOWN_PREKEY;
        case OfflineError::Kind::Chain: break;
    }
    switch (e.chain_error()) {
        case AsyncError::Malformed: return QZ_CHAIN_MALFORMED;
        case AsyncError::Replay: return QZ_CHAIN_REPLAY;
        case AsyncError::TooManySkipped: return QZ_CHAIN_TOO_MANY_SKIPPED;
        case AsyncError::Decrypt: return QZ_CHAIN_DECRYPT;
    }
    // Only reached when a value matches none of the listed enumerators, such as one made by a
    // cast.
    return QZ_FAULT;
}

qz_status status_of(MediaError e) noexcept {
    switch (e) {
        case MediaError::TooLarge: return QZ_TOO_LARGE;
        case MediaError::Corrupt: return QZ_CORRUPT;
        case MediaError::InvalidMime: return QZ_INVALID_MIME;
        // Only the caller-storage forms give it, and the interface sizes
        // their storage itself: no input reaches it here.
        case MediaError::OutputTooSmall: return QZ_FAULT;
    }
    // Reached only for a MediaError value outside the listed enumerators.
    return QZ_FAULT;
}

// Works like the OfflineError overload. Every group kind except Chain maps straight to its own
// status; Chain falls through to the chain error's status.
qz_status status_of(const GroupError& e) noexcept {
    switch (e.kind()) {
        case GroupError::Kind::Malformed: return QZ_MALFORMED;
        case GroupError::Kind::WrongGroup: return QZ_WRONG_GROUP;
        case GroupError::Kind::WrongSender: return QZ_WRONG_SENDER;
        case GroupError::Kind::UnknownSender: return QZ_UNKNOWN_SENDER;
        case GroupError::Kind::UnknownEpoch: return QZ_UNKNOWN_EPOCH;
        case GroupError::Kind::BadSignature: return QZ_BAD_SIGNATURE;
        case GroupError::Kind::TooLarge: return QZ_TOO_LARGE;
        case GroupError::Kind::Conflict: return QZ_CONFLICT;
        case GroupError::Kind::StaleEpoch: return QZ_STALE_EPOCH;
        case GroupError::Kind::TooManyMembers: return QZ_TOO_MANY_MEMBERS;
        case GroupError::Kind::Exhausted: return QZ_EXHAUSTED;
        case GroupError::Kind::Chain: break;
    }
    // These are the same four chain statuses the OfflineError overload gives, so both overloads
    // report one chain error the same way.
    switch (e.chain_error()) {
        case AsyncError::Replay: return QZ_CHAIN_REPLAY;
        case AsyncError::TooManySkipped: return QZ_CHAIN_TOO_MANY_SKIPPED;
        case AsyncError::Decrypt: return QZ_CHAIN_DECRYPT;
        case AsyncError::Malformed: return QZ_CHAIN_MALFORMED;
    }
    return QZ_FAULT;
}

// Each store code has its own status. Rejected and GroupRejected instead report the wrapped
// refusal through the matching overload above.
qz_status status_of(const quenzel_core::store::Error& e) noexcept {
    using quenzel_core::store::Code;
    switch (e.code()) {
        case Code::NotAStore: return QZ_NOT_A_STORE;
        case Code::NewerSchema: return QZ_NEWER_SCHEMA;
        case Code::WrongKey: return QZ_WRONG_KEY;
        case Code::Damaged: return QZ_DAMAGED;
        case Code::Busy: return QZ_BUSY;
        case Code::DiskFull: return QZ_DISK_FULL;
        case Code::Io: return QZ_IO;
        case Code::NoChannel: return QZ_NO_CHANNEL;
        case Code::ChannelExists: return QZ_CHANNEL_EXISTS;
        case Code::BadInput: return QZ_BAD_INPUT;
        case Code::Refused: return QZ_REFUSED;
        // A Rejected error without a refusal attached has no finer status and becomes QZ_FAULT.
        case Code::Rejected: return e.refusal() ? status_of(*e.refusal()) : QZ_FAULT;
        case Code::NotFound: return QZ_NOT_FOUND;
        case Code::RolledBack: return QZ_ROLLED_BACK;
        case Code::NoGroup: return QZ_NO_GROUP;
        case Code::GroupExists: return QZ_GROUP_EXISTS;
        // Same rule as Rejected, but for the group refusal.
        case Code::GroupRejected: return e.group_refusal() ? status_of(*e.group_refusal()) : QZ_FAULT;
    }
    return QZ_FAULT;
}

}  // namespace quenzel_capi

extern "C" {

// Takes a plain int, so any value is accepted. Every branch returns a string literal, so the text
// never needs freeing and is never null. Values not listed give "Unknown".
const char* qz_status_text(int status) {
    switch (status) {
        case QZ_OK: return "OK";
        case QZ_MALFORMED: return "Malformed";
        case QZ_UNKNOWN_PREKEY: return "UnknownPrekey";
        case QZ_CHAIN_MALFORMED: return "Chain(Malformed)";
        case QZ_CHAIN_REPLAY: return "Chain(Replay)";
        case QZ_CHAIN_TOO_MANY_SKIPPED: return "Chain(TooManySkipped)";
        case QZ_CHAIN_DECRYPT: return "Chain(Decrypt)";
        case QZ_TOO_LARGE: return "TooLarge";
        case QZ_CORRUPT: return "Corrupt";
        case QZ_INVALID_MIME: return "InvalidMime";
        case QZ_BAD_SIGNATURE: return "BadSignature";
        case QZ_INVALID_BUNDLE: return "InvalidBundle";
        case QZ_OUTBOX_FULL: return "OutboxFull";
        case QZ_PREKEY_STORE_FULL: return "PrekeyStoreFull";
        case QZ_NOT_PENDING: return "NotPending";
        case QZ_EXHAUSTED: return "Exhausted";
        case QZ_INVALID_ARGUMENT: return "InvalidArgument";
        // The text differs from the constant's name here, so callers matching on text must use
        // "OutOfMemory".
        case QZ_NO_MEMORY: return "OutOfMemory";
        case QZ_FAULT: return "Fault";
        case QZ_NOT_A_STORE: return "NotAStore";
        case QZ_NEWER_SCHEMA: return "NewerSchema";
        case QZ_WRONG_KEY: return "WrongKey";
        case QZ_DAMAGED: return "Damaged";
        case QZ_BUSY: return "Busy";
        case QZ_DISK_FULL: return "DiskFull";
        case QZ_IO: return "Io";
        case QZ_NO_CHANNEL: return "NoChannel";
        case QZ_CHANNEL_EXISTS: return "ChannelExists";
        case QZ_BAD_INPUT: return "BadInput";
        case QZ_REFUSED: return "Refused";
        case QZ_NOT_FOUND: return "NotFound";
        case QZ_ROLLED_BACK: return "RolledBack";
        case QZ_WRONG_GROUP: return "WrongGroup";
        case QZ_WRONG_SENDER: return "WrongSender";
        case QZ_UNKNOWN_SENDER: return "UnknownSender";
        case QZ_UNKNOWN_EPOCH: return "UnknownEpoch";
        case QZ_CONFLICT: return "Conflict";
        case QZ_STALE_EPOCH: return "StaleEpoch";
        case QZ_TOO_MANY_MEMBERS: return "TooManyMembers";
        case QZ_NO_GROUP: return "NoGroup";
        case QZ_GROUP_EXISTS: return "GroupExists";
        default: return "Unknown";
    }
}

// This takes two levels. Stringizing a macro name directly with # would give the name itself, not
// its value. The extra level lets QZ_VERSION_MAJOR and the others expand first.
#define QZ_STR2(x) #x
#define QZ_STR(x) QZ_STR2(x)
// Adjacent string literals join at compile time into one static "major.minor.patch" string.
const char* qz_version(void) { return QZ_STR(QZ_VERSION_MAJOR) "." QZ_STR(QZ_VERSION_MINOR) "." QZ_STR(QZ_VERSION_PATCH); }

// A null buf is ignored. Wiping happens before free because the bytes cannot be touched once
// freed. The final reset leaves data null and len 0, so a second call on the same buffer does
// nothing.
void qz_buffer_free(qz_buffer* buf) {
    if (buf == nullptr) return;
    if (buf->data != nullptr) {
        quenzel_core::wipe(std::span<std::uint8_t>(buf->data, buf->len));
        std::free(buf->data);
    }
    *buf = qz_buffer{nullptr, 0};
}

}  // extern "C"
