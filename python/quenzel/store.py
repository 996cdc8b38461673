"""Stores: named channels kept in one encrypted database file."""

from __future__ import annotations

import os
from typing import Iterable

from ._errors import _ERRORS, QuenzelError, _check
from ._ffi import ffi, lib
from ._handles import _buffer_call, _fixed, _Handle, _new_handle, _numbered, _size_call, _take
from .identity import Bundle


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
