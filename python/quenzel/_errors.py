"""The exception tree: one class per status of the C interface."""

from __future__ import annotations

from ._ffi import ffi, lib


class QuenzelError(Exception):
    """A status other than OK. ``str(e)`` is the status's fixed text and
    ``e.status`` its code."""

    status: int = -1

    def __init__(self, status: int) -> None:
        super().__init__(ffi.string(lib.qz_status_text(status)).decode())
        self.status = status


class MalformedError(QuenzelError):
    """An envelope, bundle, manifest or snapshot that cannot be taken apart."""


class UnknownPrekeyError(QuenzelError):
    """A mixed envelope names a prekey this channel does not hold."""


class ChainError(QuenzelError):
    """The receiving chain refused the envelope's message: ``Chain(...)``."""


class ChainMalformedError(ChainError):
    pass


class ChainReplayError(ChainError):
    """Already opened, or from before a restore."""


class ChainTooManySkippedError(ChainError):
    """Too far ahead of the receiving chain."""


class ChainDecryptError(ChainError):
    """Does not authenticate (perhaps not yet: a mixed envelope comes first)."""


class TooLargeError(QuenzelError):
    pass


class CorruptError(QuenzelError):
    """Media chunks that do not belong to the manifest."""


class InvalidMimeError(QuenzelError):
    """A media type that is not valid UTF-8."""


class BadSignatureError(QuenzelError):
    pass


class InvalidBundleError(QuenzelError):
    """A prekey bundle with a bad signature, expired, or with a bad key."""


class OutboxFullError(QuenzelError):
    pass


class PrekeyStoreFullError(QuenzelError):
    pass


class NotPendingError(QuenzelError):
    pass


class ExhaustedError(QuenzelError):
    pass


class InvalidArgumentError(QuenzelError, ValueError):
    pass


class OutOfMemoryError(QuenzelError, MemoryError):
    pass


class FaultError(QuenzelError):
    """A condition inside the library that no input can reach."""


class StoreError(QuenzelError):
    """A store refused the call or could not complete it; nothing written."""


class NotAStoreError(StoreError):
    """Not a database file, or not one of this store's."""


class NewerSchemaError(StoreError):
    pass


class WrongKeyError(StoreError):
    """The key or passphrase does not open the store."""


class DamagedError(StoreError):
    """The file's structure or a record fails its checks."""


class BusyError(StoreError):
    """Another connection holds the store."""


class DiskFullError(StoreError):
    pass


class StoreIoError(StoreError):
    """Any other failure of the database or the system (status text "Io")."""


class NoChannelError(StoreError):
    pass


class ChannelExistsError(StoreError):
    pass


class BadInputError(StoreError, ValueError):
    """A name that is empty or too long, a snapshot that does not restore, or
    Argon2id costs out of range."""


class RefusedError(StoreError):
    """The channel refused to queue or publish (outbox or prekeys full,
    content too long)."""


class NotFoundError(StoreError):
    """No pending item of that seq, or no inbox item of that id."""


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
}


def _check(status: int) -> None:
    if status != lib.QZ_OK:
        raise _ERRORS.get(status, QuenzelError)(status)
