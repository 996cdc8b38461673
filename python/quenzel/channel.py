"""Channels: both directions of a conversation with one peer, and an outbox."""

from __future__ import annotations

import warnings
from ctypes import c_uint64

from ._errors import _check
from ._ffi import lib
from ._handles import (_buffer_call, _bytes_arg, _fixed, _Handle, _handle_out, _new_handle, _numbered, _size_call,
                       _uint_arg)
from .identity import Bundle, Identity


def _bundle_ptr(bundle):
    if bundle is None:
        return None
    if not isinstance(bundle, Bundle):
        raise TypeError(f"bundle must be Bundle or None, not {type(bundle).__name__}")
    return bundle._live()


class Channel(_Handle):
    """Both directions of a conversation with one peer, and an outbox.

    Holds chain keys and private prekeys, wiped on ``close()``; neither
    copyable nor picklable (save it with :meth:`snapshot`).

    Args:
        root: the 32-byte secret both parties share (bytes-like).
        local_id: this party's 32-byte identifier, which it sends under.
        peer_id: the peer's 32-byte identifier; the peer swaps the two.

    Raises:
        TypeError, ValueError: an argument of the wrong type or length.
    """

    _free = lib.qz_channel_free

    def __init__(self, root, local_id, peer_id) -> None:
        out = _handle_out(lib.qz_channel_new)
        _check(lib.qz_channel_new(_fixed(root, 32, "root"), _fixed(local_id, 32, "local_id"),
                                  _fixed(peer_id, 32, "peer_id"), out), "Channel")
        super().__init__(out)

    @classmethod
    def restore(cls, root, local_id, peer_id, now: int, snapshot) -> Channel:
        """Rebuilds a channel from `snapshot` with the root and identifiers
        it was built with, dropping prekeys expired at `now`.

        Raises:
            MalformedError: `snapshot` is not exactly one snapshot.
            TypeError, ValueError: an argument of the wrong type, length or range.
        """
        snapshot = _bytes_arg(snapshot, "snapshot")
        return _new_handle(cls, lib.qz_channel_restore, _fixed(root, 32, "root"),
                           _fixed(local_id, 32, "local_id"), _fixed(peer_id, 32, "peer_id"), _uint_arg(now, "now"),
                           snapshot, len(snapshot), context="Channel.restore")

    def queue_envelope(self, content, bundle: Bundle | None = None) -> tuple[int, bytes]:
        """Composes an envelope of `content` (bytes-like) into the outbox.

        With a verified `bundle` of the peer's, the conversation is first
        re-seeded with a secret mixed from it.

        Returns:
            (seq, envelope): its sequence number and the envelope to send;
            the outbox keeps it (see :meth:`pending`) until delivered.

        Raises:
            OutboxFullError: MAX_OUTBOX items are held, delivered or not.
            TooLargeError: the envelope would exceed MAX_ENVELOPE.
            ExhaustedError: the sequence numbers are used up.
            TypeError: `content` is not bytes-like, or `bundle` not a Bundle.
        """
        content = _bytes_arg(content, "content")
        seq = c_uint64()
        env = _buffer_call(lib.qz_channel_queue_envelope, self._live(), content, len(content), _bundle_ptr(bundle),
                           seq, context="Channel.queue_envelope")
        return seq.value, env

    def queue(self, content, bundle: Bundle | None = None) -> int:
        """Deprecated: use :meth:`queue_envelope`, which also gives the
        envelope. Queues as it does and returns the seq alone.

        Raises:
            The same as :meth:`queue_envelope`.
        """
        warnings.warn("Channel.queue is deprecated: use Channel.queue_envelope, which returns (seq, envelope)",
                      DeprecationWarning, stacklevel=2)
        content = _bytes_arg(content, "content")
        seq = c_uint64()
        _check(lib.qz_channel_queue(self._live(), content, len(content), _bundle_ptr(bundle), seq), "Channel.queue")
        return seq.value

    def pending_count(self) -> int:
        """Number of outbox items not yet marked delivered."""
        return _size_call(lib.qz_channel_pending_count, self._live(), context="Channel.pending_count")

    def pending(self) -> list[tuple[int, bytes]]:
        """(seq, envelope) of every item not marked delivered, in order."""
        return _numbered(lib.qz_channel_pending_count, lib.qz_channel_pending_get, self._live(),
                         context="Channel.pending")

    def mark_delivered(self, seq: int) -> None:
        """Marks the pending item `seq` delivered; it keeps its place in the
        outbox until :meth:`drop_delivered`.

        Raises:
            NotPendingError: no pending item has that seq.
            TypeError, ValueError: `seq` is not an unsigned 64-bit int.
        """
        _check(lib.qz_channel_mark_delivered(self._live(), _uint_arg(seq, "seq")),
               f"Channel.mark_delivered seq {seq}")

    def drop_delivered(self) -> int:
        """Removes every delivered item; returns how many."""
        return _size_call(lib.qz_channel_drop_delivered, self._live(), context="Channel.drop_delivered")

    def ingest(self, envelope) -> bytes:
        """Opens an envelope from the peer (bytes-like) and returns its content.

        Nothing changes on a refusal; a mixed envelope consumes its prekey.

        Raises:
            MalformedError: not an envelope of this channel.
            UnknownPrekeyError: a mixed envelope names a prekey not held.
            ChainError: a subclass for replays, envelopes too far ahead, or
                ones that do not authenticate.
            TypeError: `envelope` is not bytes-like.
        """
        envelope = _bytes_arg(envelope, "envelope")
        return _buffer_call(lib.qz_channel_ingest, self._live(), envelope, len(envelope), context="Channel.ingest")

    def publish_prekey(self, identity: Identity, expiry: int) -> Bundle:
        """Makes a one-time prekey signed by `identity`, keeps its private
        half, and returns the bundle to send to the peer.

        Raises:
            PrekeyStoreFullError: MAX_PREKEYS prekeys are held.
            TypeError, ValueError: an argument of the wrong type or range.
        """
        if not isinstance(identity, Identity):
            raise TypeError(f"identity must be Identity, not {type(identity).__name__}")
        return _new_handle(Bundle, lib.qz_channel_publish_prekey, self._live(), identity._live(),
                           _uint_arg(expiry, "expiry"), context="Channel.publish_prekey")

    def prune_prekeys(self, now: int) -> None:
        """Removes every stored prekey whose expiry is at or before `now`.

        Raises:
            TypeError, ValueError: `now` is not an unsigned 64-bit int.
        """
        _check(lib.qz_channel_prune_prekeys(self._live(), _uint_arg(now, "now")), "Channel.prune_prekeys")

    def prekey_count(self) -> int:
        """Number of private prekeys the channel holds."""
        return _size_call(lib.qz_channel_prekey_count, self._live(), context="Channel.prekey_count")

    def snapshot(self) -> bytes:
        """The channel's secret snapshot; take one after every change and
        rebuild with :meth:`restore`."""
        return _buffer_call(lib.qz_channel_snapshot, self._live(), context="Channel.snapshot")

    def _describe(self) -> str:
        return f"pending={self.pending_count()} prekeys={self.prekey_count()}"
