"""End-to-end encryption between two parties: channels, prekeys, media, and
a durable store of channels.

A thin layer over the C interface (libquenzel.so.0): ``bytes`` in and out,
refusals raised as exceptions derived from :class:`QuenzelError` whose
message is the library's own name for the refusal (``"Chain(Replay)"``,
``"Malformed"``, ...). Objects that hold keys (:class:`Identity`,
:class:`Channel`, :class:`Manifest`, :class:`Store`) release and wipe them
on ``close()``, at the end of a ``with`` block, or when garbage-collected. Bytes handed to
Python (snapshots, manifests, opened content) are ordinary ``bytes``, which
Python cannot wipe: keep them no longer than needed.

Each object is used by one thread at a time.
"""

from __future__ import annotations

import os
from typing import Iterable

from ._ffi import ffi, lib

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


# ---- Exceptions -------------------------------------------------------------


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


# ---- Helpers ----------------------------------------------------------------


def _fixed(value: bytes, n: int, what: str) -> bytes:
    value = bytes(value)
    if len(value) != n:
        raise ValueError(f"{what} must be {n} bytes, not {len(value)}")
    return value


def _take(buf) -> bytes:
    """The bytes of a filled qz_buffer, which is then wiped and freed."""
    try:
        return bytes(ffi.buffer(buf.data, buf.len)) if buf.len else b""
    finally:
        lib.qz_buffer_free(buf)


def _buffer_call(fn, *args) -> bytes:
    buf = ffi.new("qz_buffer *")
    _check(fn(*args, buf))
    return _take(buf)


class _Handle:
    """Owns one C handle; ``close()`` (or collection) frees and wipes it."""

    _free = None  # the C release function of the handle type

    def __init__(self, ptr) -> None:
        self._ptr = ffi.gc(ptr, type(self)._free)

    def _live(self):
        if self._ptr is None:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._ptr

    def close(self) -> None:
        """Frees the handle now, wiping its keys; later use raises ValueError."""
        if self._ptr is not None:
            ptr, self._ptr = self._ptr, None
            ffi.release(ptr)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class _ByteForm(_Handle):
    """A handle parsed from, and written back to, a byte form."""

    _parse = None  # qz_*_parse
    _bytes = None  # qz_*_bytes
    _ctype = ""

    def __init__(self, data: bytes) -> None:
        """Parses the byte form; MalformedError if it is not one."""
        data = bytes(data)
        out = ffi.new(self._ctype + " **")
        _check(type(self)._parse(data, len(data), out))
        super().__init__(out[0])

    @classmethod
    def from_bytes(cls, data: bytes):
        return cls(data)

    def to_bytes(self) -> bytes:
        return _buffer_call(type(self)._bytes, self._live())

    def __bytes__(self) -> bytes:
        return self.to_bytes()


def _size_call(fn, *args) -> int:
    n = ffi.new("size_t *")
    _check(fn(*args, n))
    return n[0]


def _numbered(count_fn, get_fn, *args) -> list[tuple[int, bytes]]:
    """(number, bytes) of every item a count/get pair of C calls lists, in
    order; the get call takes the index, a uint64_t output and a buffer."""
    number = ffi.new("uint64_t *")
    items = []
    for i in range(_size_call(count_fn, *args)):
        data = _buffer_call(get_fn, *args, i, number)
        items.append((number[0], data))
    return items


def _new_handle(cls, ctype: str, fn, *args):
    out = ffi.new(ctype + " **")
    _check(fn(*args, out))
    obj = cls.__new__(cls)
    _Handle.__init__(obj, out[0])
    return obj


# ---- Identities and bundles -------------------------------------------------


class Identity(_Handle):
    """An Ed25519 signing identity."""

    _free = lib.qz_identity_free

    def __init__(self) -> None:
        """A new random identity."""
        out = ffi.new("qz_identity **")
        _check(lib.qz_identity_generate(out))
        super().__init__(out[0])

    @classmethod
    def generate(cls) -> Identity:
        return cls()

    @classmethod
    def from_seed(cls, seed: bytes) -> Identity:
        """The identity of a 32-byte secret seed."""
        return _new_handle(cls, "qz_identity", lib.qz_identity_from_seed, _fixed(seed, 32, "seed"))

    @property
    def public_key(self) -> bytes:
        out = ffi.new("uint8_t[32]")
        _check(lib.qz_identity_public_key(self._live(), out))
        return bytes(out)

    def sign(self, message: bytes) -> bytes:
        sig = ffi.new("uint8_t[64]")
        message = bytes(message)
        _check(lib.qz_identity_sign(self._live(), message, len(message), sig))
        return bytes(sig)


def verify(public_key: bytes, message: bytes, signature: bytes) -> None:
    """Returns if `signature` is valid; raises BadSignatureError otherwise."""
    message = bytes(message)
    _check(lib.qz_verify(_fixed(public_key, 32, "public key"), message, len(message),
                         _fixed(signature, 64, "signature")))


class Bundle(_ByteForm):
    """A one-time prekey bundle: public, signed by its publisher. Made from
    its 1304-byte wire form."""

    _free = lib.qz_bundle_free
    _parse = lib.qz_bundle_parse
    _bytes = lib.qz_bundle_bytes
    _ctype = "qz_bundle"

    def verify(self, publisher_key: bytes, now: int) -> None:
        """Returns if signed by `publisher_key` and unexpired at `now`;
        raises InvalidBundleError otherwise."""
        _check(lib.qz_bundle_verify(self._live(), _fixed(publisher_key, 32, "publisher key"), now))

    @property
    def id(self) -> bytes:
        out = ffi.new("uint8_t[16]")
        _check(lib.qz_bundle_info(self._live(), out, ffi.NULL))
        return bytes(out)

    @property
    def expiry(self) -> int:
        out = ffi.new("uint64_t *")
        _check(lib.qz_bundle_info(self._live(), ffi.NULL, out))
        return out[0]


# ---- Channels ---------------------------------------------------------------


class Channel(_Handle):
    """Both directions of a conversation with one peer, and an outbox."""

    _free = lib.qz_channel_free

    def __init__(self, root: bytes, local_id: bytes, peer_id: bytes) -> None:
        out = ffi.new("qz_channel **")
        _check(lib.qz_channel_new(_fixed(root, 32, "root"), _fixed(local_id, 32, "local id"),
                                  _fixed(peer_id, 32, "peer id"), out))
        super().__init__(out[0])

    @classmethod
    def restore(cls, root: bytes, local_id: bytes, peer_id: bytes, now: int, snapshot: bytes) -> Channel:
        """Rebuilds a channel from `snapshot`, dropping prekeys expired at `now`."""
        snapshot = bytes(snapshot)
        return _new_handle(cls, "qz_channel", lib.qz_channel_restore, _fixed(root, 32, "root"),
                           _fixed(local_id, 32, "local id"), _fixed(peer_id, 32, "peer id"), now,
                           snapshot, len(snapshot))

    def queue(self, content: bytes, bundle: Bundle | None = None) -> int:
        """Composes an envelope into the outbox; returns its sequence number."""
        content = bytes(content)
        seq = ffi.new("uint64_t *")
        _check(lib.qz_channel_queue(self._live(), content, len(content),
                                    bundle._live() if bundle is not None else ffi.NULL, seq))
        return seq[0]

    def pending_count(self) -> int:
        return _size_call(lib.qz_channel_pending_count, self._live())

    def pending(self) -> list[tuple[int, bytes]]:
        """(seq, envelope) of every item not marked delivered, in order."""
        return _numbered(lib.qz_channel_pending_count, lib.qz_channel_pending_get, self._live())

    def mark_delivered(self, seq: int) -> None:
        _check(lib.qz_channel_mark_delivered(self._live(), seq))

    def drop_delivered(self) -> int:
        return _size_call(lib.qz_channel_drop_delivered, self._live())

    def ingest(self, envelope: bytes) -> bytes:
        """Opens an envelope from the peer and returns its content."""
        envelope = bytes(envelope)
        return _buffer_call(lib.qz_channel_ingest, self._live(), envelope, len(envelope))

    def publish_prekey(self, identity: Identity, expiry: int) -> Bundle:
        return _new_handle(Bundle, "qz_bundle", lib.qz_channel_publish_prekey, self._live(), identity._live(),
                           expiry)

    def prune_prekeys(self, now: int) -> None:
        _check(lib.qz_channel_prune_prekeys(self._live(), now))

    def prekey_count(self) -> int:
        return _size_call(lib.qz_channel_prekey_count, self._live())

    def snapshot(self) -> bytes:
        """The channel's secret snapshot; take one after every change."""
        return _buffer_call(lib.qz_channel_snapshot, self._live())


# ---- Stores -----------------------------------------------------------------


def _name(name: str | bytes) -> bytes:
    return name.encode("utf-8", "surrogateescape") if isinstance(name, str) else bytes(name)


class Store(_Handle):
    """Named channels kept in one encrypted database file. Every call that
    changes a channel is on disk when it returns; received content stays in
    the channel's inbox until acknowledged with :meth:`ack`. ``close()`` (or
    the end of a ``with`` block) releases the file's lock and wipes the keys.

    Channel names are ``str`` (UTF-8) or ``bytes``, 1 to STORE_MAX_NAME bytes.
    Refusals raise the :class:`StoreError` subclasses, and a refused envelope
    the same errors as :meth:`Channel.ingest`."""

    _free = lib.qz_store_close

    def __init__(self, path: str | os.PathLike, key: bytes, *, busy_timeout_ms: int = 2000,
                 max_page_count: int = 0) -> None:
        """Opens (or creates) the store at `path` with a 32-byte storage key."""
        out = ffi.new("qz_store **")
        _check(lib.qz_store_open(os.fsencode(path), _fixed(key, 32, "key"), busy_timeout_ms, max_page_count, out))
        super().__init__(out[0])

    @classmethod
    def open(cls, path: str | os.PathLike, key: bytes, **options) -> Store:
        return cls(path, key, **options)

    @classmethod
    def open_passphrase(cls, path: str | os.PathLike, passphrase: str | bytes, *, opslimit: int = 3,
                        memlimit: int = 64 << 20, busy_timeout_ms: int = 2000, max_page_count: int = 0) -> Store:
        """Opens (or creates) the store with a key derived from `passphrase`
        by Argon2id; the costs apply to a new store only."""
        pw = passphrase.encode() if isinstance(passphrase, str) else bytes(passphrase)
        return _new_handle(cls, "qz_store", lib.qz_store_open_passphrase, os.fsencode(path), pw, len(pw),
                           opslimit, memlimit, busy_timeout_ms, max_page_count)

    @property
    def identity_public_key(self) -> bytes:
        """The key the store's prekey bundles are signed with."""
        out = ffi.new("uint8_t[32]")
        _check(lib.qz_store_identity_public_key(self._live(), out))
        return bytes(out)

    def channels(self) -> list[str]:
        """Channel names, in ascending byte order."""
        ptr = self._live()
        return [_buffer_call(lib.qz_store_channel_name, ptr, i).decode("utf-8", "surrogateescape")
                for i in range(_size_call(lib.qz_store_channel_count, ptr))]

    def create_channel(self, name: str | bytes, root: bytes, local_id: bytes, peer_id: bytes) -> None:
        n = _name(name)
        _check(lib.qz_store_create_channel(self._live(), n, len(n), _fixed(root, 32, "root"),
                                           _fixed(local_id, 32, "local id"), _fixed(peer_id, 32, "peer id")))

    def import_channel(self, name: str | bytes, root: bytes, local_id: bytes, peer_id: bytes, now: int,
                       snapshot: bytes) -> None:
        """A new channel from a snapshot (Channel.snapshot or export_channel)."""
        n, snapshot = _name(name), bytes(snapshot)
        _check(lib.qz_store_import_channel(self._live(), n, len(n), _fixed(root, 32, "root"),
                                           _fixed(local_id, 32, "local id"), _fixed(peer_id, 32, "peer id"), now,
                                           snapshot, len(snapshot)))

    def export_channel(self, name: str | bytes) -> bytes:
        """The channel's secret snapshot."""
        n = _name(name)
        return _buffer_call(lib.qz_store_export_channel, self._live(), n, len(n))

    def queue(self, name: str | bytes, content: bytes, bundle: Bundle | None = None) -> tuple[int, bytes]:
        """Composes and stores an envelope; returns (seq, envelope)."""
        n, content = _name(name), bytes(content)
        seq = ffi.new("uint64_t *")
        env = _buffer_call(lib.qz_store_queue, self._live(), n, len(n), content, len(content),
                           bundle._live() if bundle is not None else ffi.NULL, seq)
        return seq[0], env

    def pending(self, name: str | bytes) -> list[tuple[int, bytes]]:
        """(seq, envelope) of every item not marked delivered, in order."""
        n = _name(name)
        return _numbered(lib.qz_store_pending_count, lib.qz_store_pending_get, self._live(), n, len(n))

    def mark_delivered(self, name: str | bytes, seq: int) -> None:
        n = _name(name)
        _check(lib.qz_store_mark_delivered(self._live(), n, len(n), seq))

    def drop_delivered(self, name: str | bytes) -> int:
        n = _name(name)
        return _size_call(lib.qz_store_drop_delivered, self._live(), n, len(n))

    def ingest(self, name: str | bytes, envelope: bytes) -> tuple[int, bytes]:
        """Opens an envelope into the inbox; returns (inbox id, content)."""
        n, envelope = _name(name), bytes(envelope)
        item = ffi.new("uint64_t *")
        content = _buffer_call(lib.qz_store_ingest, self._live(), n, len(n), envelope, len(envelope), item)
        return item[0], content

    def ingest_batch(self, name: str | bytes, envelopes: Iterable[bytes]) -> list[tuple[int, bytes] | QuenzelError]:
        """Ingests the envelopes in one transaction; for each, (inbox id,
        content) or the exception of its refusal (returned, not raised). A
        failure of the whole (the commit, a missing channel) raises and
        writes nothing."""
        n, envs = _name(name), [bytes(e) for e in envelopes]
        count = len(envs)
        ptrs = ffi.new("uint8_t *[]", [ffi.from_buffer(e) for e in envs]) if count else ffi.NULL
        lens = ffi.new("size_t[]", [len(e) for e in envs]) if count else ffi.NULL
        statuses = ffi.new("qz_status[]", count) if count else ffi.NULL
        ids = ffi.new("uint64_t[]", count) if count else ffi.NULL
        bufs = ffi.new("qz_buffer[]", count) if count else ffi.NULL
        _check(lib.qz_store_ingest_batch(self._live(), n, len(n), ptrs, lens, count, statuses, ids, bufs))
        results: list[tuple[int, bytes] | QuenzelError] = []
        for i in range(count):
            content = _take(bufs + i)
            status = statuses[i]
            results.append((ids[i], content) if status == lib.QZ_OK else _ERRORS.get(status, QuenzelError)(status))
        return results

    def inbox(self, name: str | bytes) -> list[tuple[int, bytes]]:
        """(id, content) of every item not yet acknowledged, oldest first."""
        n = _name(name)
        return _numbered(lib.qz_store_inbox_count, lib.qz_store_inbox_get, self._live(), n, len(n))

    def ack(self, name: str | bytes, item_id: int) -> None:
        """Removes an inbox item; NotFoundError if there is none."""
        n = _name(name)
        _check(lib.qz_store_ack(self._live(), n, len(n), item_id))

    def publish_prekey(self, name: str | bytes, expiry: int) -> Bundle:
        """A prekey bundle signed by the store's identity, its private half
        stored with the channel."""
        n = _name(name)
        return _new_handle(Bundle, "qz_bundle", lib.qz_store_publish_prekey, self._live(), n, len(n), expiry)

    def prune_prekeys(self, name: str | bytes, now: int) -> int:
        """Removes prekeys expired at `now`; returns how many."""
        n = _name(name)
        return _size_call(lib.qz_store_prune_prekeys, self._live(), n, len(n), now)


# ---- Media ------------------------------------------------------------------


class Manifest(_ByteForm):
    """What checks and decrypts one media item; carries the item's key. Made
    from its byte form, or by encrypt_media."""

    _free = lib.qz_manifest_free
    _parse = lib.qz_manifest_parse
    _bytes = lib.qz_manifest_bytes
    _ctype = "qz_manifest"

    def _info(self):
        size, expiry = ffi.new("uint64_t *"), ffi.new("uint64_t *")
        mime = _buffer_call(lambda m, buf: lib.qz_manifest_info(m, buf, size, expiry), self._live())
        return mime.decode(), size[0], expiry[0]

    @property
    def mime(self) -> str:
        return self._info()[0]

    @property
    def size(self) -> int:
        return self._info()[1]

    @property
    def expiry(self) -> int:
        return self._info()[2]


def encrypt_media(plaintext: bytes, mime: str = "", expiry: int = 0) -> tuple[Manifest, list[bytes]]:
    """Encrypts a media item; returns its manifest and its sealed chunks."""
    plaintext = bytes(plaintext)
    mime_bytes = mime.encode("utf-8", "surrogateescape")
    out = ffi.new("qz_manifest **")
    chunks = ffi.new("qz_buffer *")
    _check(lib.qz_media_encrypt(plaintext, len(plaintext), mime_bytes, len(mime_bytes), expiry, out, chunks))
    manifest = Manifest.__new__(Manifest)
    _Handle.__init__(manifest, out[0])
    joined = _take(chunks)
    step = MEDIA_SEALED_CHUNK_SIZE
    return manifest, [joined[i:i + step] for i in range(0, len(joined), step)]


def decrypt_media(manifest: Manifest, chunks: Iterable[bytes]) -> bytes:
    """Checks the chunks against the manifest and decrypts them; CorruptError
    if they do not belong together."""
    chunks = [bytes(c) for c in chunks]
    if any(len(c) != MEDIA_SEALED_CHUNK_SIZE for c in chunks):
        # A chunk of any other length cannot open: the same refusal the
        # library gives, without joining chunks whose boundaries are lost.
        raise CorruptError(lib.QZ_CORRUPT)
    joined = b"".join(chunks)
    return _buffer_call(lib.qz_media_decrypt, manifest._live(), joined, len(joined))


def version() -> str:
    """The C library's version, "MAJOR.MINOR.PATCH"."""
    return ffi.string(lib.qz_version()).decode()


__version__ = version()
