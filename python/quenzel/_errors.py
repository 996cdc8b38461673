"""The exception tree: one class per status of the C interface."""

from __future__ import annotations

from ._ffi import lib


class QuenzelError(Exception):
    """A status other than OK from the library.

    ``str(e)`` is the status's fixed text (``"Chain(Replay)"``, ...) followed
    by the context the package knows: the operation and, where there is one,
    the channel name, seq or inbox id (``"NotFound: Store.ack channel 'bob'
    id 3"``). ``e.status`` is the status code, ``e.name`` its text and
    ``e.context`` the context alone.

    Args:
        status: the status code, or a message alone (``str``), which keeps
            the class's own status: ``MalformedError("mock")`` for tests.
        context: what the call was doing, appended after the status text.
    """

    status: int = -1

    def __init__(self, status: int | str | None = None, context: str = "") -> None:
        if isinstance(status, str):
            message, code = status, type(self).status
        else:
            code = type(self).status if status is None else int(status)
            message = _status_text(code)
            if context:
                message = f"{message}: {context}"
        super().__init__(message)
        self.status = code
        self.name = _status_text(code)
        self.context = context


def _status_text(code: int) -> str:
    """The library's fixed text of a status; "Unknown", as the library says
    for any other int, for one past the C int's range too."""
    if not -(1 << 31) <= code < 1 << 31:
        return "Unknown"
    return lib.qz_status_text(code).decode()


class MalformedError(QuenzelError):
    """An envelope, bundle, manifest or snapshot that cannot be taken apart."""


class UnknownPrekeyError(QuenzelError):
    """A mixed envelope names a prekey this channel does not hold."""


class ChainError(QuenzelError):
    """The receiving chain refused the envelope's message: ``Chain(...)``."""


class ChainMalformedError(ChainError):
    """The enclosed chain message cannot be taken apart."""


class ChainReplayError(ChainError):
    """Already opened, or from before a restore."""


class ChainTooManySkippedError(ChainError):
    """Too far ahead of the receiving chain."""


class ChainDecryptError(ChainError):
    """Does not authenticate (perhaps not yet: a mixed envelope comes first)."""


class TooLargeError(QuenzelError):
    """Content, media or a media type longer than the library allows."""


class CorruptError(QuenzelError):
    """Media chunks that do not belong to the manifest."""


class InvalidMimeError(QuenzelError):
    """A media type that is not valid UTF-8."""


class BadSignatureError(QuenzelError):
    """A signature that does not verify."""


class InvalidBundleError(QuenzelError):
    """A prekey bundle with a bad signature, expired, or with a bad key."""


class OutboxFullError(QuenzelError):
    """The channel's outbox holds MAX_OUTBOX items, delivered or not: drop delivered ones."""


class PrekeyStoreFullError(QuenzelError):
    """The channel holds MAX_PREKEYS prekeys: prune expired ones."""


class NotPendingError(QuenzelError):
    """No pending outbox item of that seq, or no pending item at that index."""


class ExhaustedError(QuenzelError):
    """The channel's sequence numbers are used up."""


class InvalidArgumentError(QuenzelError, ValueError):
    """An argument the C interface refuses outright (a NULL, a length past the address space)."""


class OutOfMemoryError(QuenzelError, MemoryError):
    """An allocation inside the library failed; nothing was changed."""


class FaultError(QuenzelError):
    """A condition inside the library that no input can reach."""


class StoreError(QuenzelError):
    """A store refused the call or could not complete it; nothing written."""


class NotAStoreError(StoreError):
    """Not a database file, or not one of this store's."""


class NewerSchemaError(StoreError):
    """The store file was written by a newer version of the library."""


class WrongKeyError(StoreError):
    """The key or passphrase does not open the store."""


class DamagedError(StoreError):
    """The file's structure or a record fails its checks."""


class BusyError(StoreError):
    """Another connection holds the store."""


class DiskFullError(StoreError):
    """The disk, or the store's page limit, is full; nothing was written."""


class StoreIoError(StoreError):
    """Any other failure of the database or the system (status text "Io")."""


class NoChannelError(StoreError):
    """The store has no channel of that name."""


class ChannelExistsError(StoreError):
    """The store already has a channel of that name."""


class BadInputError(StoreError, ValueError):
    """A name that is empty or too long, a snapshot that does not restore, or
    Argon2id costs out of range."""


class RefusedError(StoreError):
    """The channel refused to queue or publish (outbox or prekeys full,
    content too long)."""


class NotFoundError(StoreError):
    """No pending item of that seq, or no inbox item of that id."""


class RolledBackError(StoreError):
    """The file's generation is below the `min_generation` the store was
    opened with: an older copy of the store has replaced the newer one."""


class GroupError(QuenzelError):
    """A group session refused a record or a message; nothing changed."""


class WrongGroupError(GroupError):
    """A record or message of another group."""


class WrongSenderError(GroupError):
    """A record not from the peer of the channel it came on, or of the own
    id; or removing the own id."""


class UnknownSenderError(GroupError):
    """No record of the message's sender is held (it may come later)."""


class UnknownEpochError(GroupError):
    """The sender's record for the message's epoch is not held (it may come
    later)."""


class ConflictError(GroupError):
    """A record for a held (sender, epoch) with another signing key."""


class StaleEpochError(GroupError):
    """Two newer epochs of the record's sender are held already."""


class TooManyMembersError(GroupError):
    """Records of 1,000 other senders are held already."""


class NoGroupError(StoreError):
    """The store has no group of that name."""


class GroupExistsError(StoreError):
    """The store already has a group of that name."""


_ERRORS: dict[int, type[QuenzelError]] = {
    lib.QZ_MALFORMED: MalformedError,
    lib.QZ_UNKNOWN_PREKEY: UnknownPrekeyError,
    lib.QZ_CHAIN_MALFORMED: ChainMalformedError,
    lib.QZ_CHAIN_REPLAY: ChainReplayError,
    lib.QZ_CHAIN_TOO_MANY_SKIPPED: ChainTooManySkippedError,
    lib.QZ_CHAIN_DECRYPT: ChainDecryptError,
    lib.QZ_TOO_LARGE: TooLargeError,
    lib.QZ_CORRUPT: CorruptError,
    lib.QZ_INVALID_MIME: InvalidMimeError,
    lib.QZ_BAD_SIGNATURE: BadSignatureError,
    lib.QZ_INVALID_BUNDLE: InvalidBundleError,
    lib.QZ_OUTBOX_FULL: OutboxFullError,
    lib.QZ_PREKEY_STORE_FULL: PrekeyStoreFullError,
    lib.QZ_NOT_PENDING: NotPendingError,
    lib.QZ_EXHAUSTED: ExhaustedError,
    lib.QZ_INVALID_ARGUMENT: InvalidArgumentError,
    lib.QZ_NO_MEMORY: OutOfMemoryError,
    lib.QZ_FAULT: FaultError,
    lib.QZ_NOT_A_STORE: NotAStoreError,
    lib.QZ_NEWER_SCHEMA: NewerSchemaError,
    lib.QZ_WRONG_KEY: WrongKeyError,
    lib.QZ_DAMAGED: DamagedError,
    lib.QZ_BUSY: BusyError,
    lib.QZ_DISK_FULL: DiskFullError,
    lib.QZ_IO: StoreIoError,
    lib.QZ_NO_CHANNEL: NoChannelError,
    lib.QZ_CHANNEL_EXISTS: ChannelExistsError,
    lib.QZ_BAD_INPUT: BadInputError,
    lib.QZ_REFUSED: RefusedError,
    lib.QZ_NOT_FOUND: NotFoundError,
    lib.QZ_ROLLED_BACK: RolledBackError,
    lib.QZ_WRONG_GROUP: WrongGroupError,
    lib.QZ_WRONG_SENDER: WrongSenderError,
    lib.QZ_UNKNOWN_SENDER: UnknownSenderError,
    lib.QZ_UNKNOWN_EPOCH: UnknownEpochError,
    lib.QZ_CONFLICT: ConflictError,
    lib.QZ_STALE_EPOCH: StaleEpochError,
    lib.QZ_TOO_MANY_MEMBERS: TooManyMembersError,
    lib.QZ_NO_GROUP: NoGroupError,
    lib.QZ_GROUP_EXISTS: GroupExistsError,
}


for _status, _cls in _ERRORS.items():
    _cls.status = _status


def _error(status: int, context: str = "") -> QuenzelError:
    """The exception of a status, with its context."""
    return _ERRORS.get(status, QuenzelError)(status, context)


def _check(status: int, context: str = "") -> None:
    """Raises the exception of `status` unless it is OK."""
    if status != lib.QZ_OK:
        raise _error(status, context)
