"""End-to-end encryption between two parties: channels, prekeys, media, a
durable store of channels and groups, groups of many members and safety
numbers.

A thin layer over the C interface (libquenzel.so.0). Binary arguments take
any bytes-like object (``bytes``, ``bytearray``, ``memoryview``), text
arguments ``str``; results are ``bytes``. A wrong type raises TypeError and
a number out of range ValueError, each naming the argument. Refusals raise
exceptions derived from :class:`QuenzelError` whose message starts with the
library's own name for the refusal (``"Chain(Replay)"``, ``"Malformed"``,
...) followed by the call's context. Objects that hold keys (:class:`Identity`,
:class:`Channel`, :class:`Group`, :class:`Manifest`, :class:`Store`) release and wipe them
on ``close()``, at the end of a ``with`` block, or when garbage-collected. Bytes handed to
Python (snapshots, manifests, opened content) are ordinary ``bytes``, which
Python cannot wipe: keep them no longer than needed.

Each object is used by one thread at a time.
"""

from __future__ import annotations

from ._errors import (  # noqa: F401
    _ERRORS,
    QuenzelError,
    MalformedError,
    UnknownPrekeyError,
    ChainError,
    ChainMalformedError,
    ChainReplayError,
    ChainTooManySkippedError,
    ChainDecryptError,
    TooLargeError,
    CorruptError,
    InvalidMimeError,
    BadSignatureError,
    InvalidBundleError,
    OutboxFullError,
    PrekeyStoreFullError,
    NotPendingError,
    ExhaustedError,
    InvalidArgumentError,
    OutOfMemoryError,
    FaultError,
    StoreError,
    NotAStoreError,
    NewerSchemaError,
    WrongKeyError,
    DamagedError,
    BusyError,
    DiskFullError,
    StoreIoError,
    NoChannelError,
    ChannelExistsError,
    BadInputError,
    RefusedError,
    NotFoundError,
    RolledBackError,
    GroupError,
    WrongGroupError,
    WrongSenderError,
    UnknownSenderError,
    UnknownEpochError,
    ConflictError,
    StaleEpochError,
    TooManyMembersError,
    NoGroupError,
    GroupExistsError,
    _check,
)
from ._ffi import lib
from .channel import Channel
from .identity import Bundle, Identity, verify
from .media import Manifest, decrypt_media, encrypt_media
from .group import (GROUP_MAX_CONTENT, GROUP_RECORD_LEN, SAFETY_NUMBER_LEN, SAFETY_SCANNABLE_LEN, Group, GroupMessage,
                    compare_scanned, display_safety_number, safety_number, scannable)
from .store import GroupItem, Held, KeyChange, Store, StoreOp

KEY_LEN = lib.QZ_KEY_LEN
SIGNATURE_LEN = lib.QZ_SIGNATURE_LEN
PREKEY_ID_LEN = lib.QZ_PREKEY_ID_LEN
BUNDLE_LEN = lib.QZ_BUNDLE_LEN
MAX_ENVELOPE = lib.QZ_MAX_ENVELOPE
MAX_OUTBOX = lib.QZ_MAX_OUTBOX
MAX_PREKEYS = lib.QZ_MAX_PREKEYS
MEDIA_CHUNK_SIZE = lib.QZ_MEDIA_CHUNK_SIZE
MEDIA_SEALED_CHUNK_SIZE = lib.QZ_MEDIA_SEALED_CHUNK_SIZE
MEDIA_MAX_SIZE = lib.QZ_MEDIA_MAX_SIZE
MEDIA_MAX_MIME = lib.QZ_MEDIA_MAX_MIME
STORE_MAX_NAME = lib.QZ_STORE_MAX_NAME


def version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH".

    Returns:
        The version text of the loaded libquenzel.so.0.
    """
    return lib.qz_version().decode()


__version__ = version()
