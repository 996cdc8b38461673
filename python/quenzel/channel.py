"""Channels: both directions of a conversation with one peer, and an outbox."""

from __future__ import annotations

from ._errors import _check
from ._ffi import ffi, lib
from ._handles import _buffer_call, _fixed, _Handle, _new_handle, _numbered, _size_call
from .identity import Bundle, Identity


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
