"""Stores: named channels kept in one encrypted database file."""

from __future__ import annotations

import os
import warnings
from ctypes import byref, c_char, c_char_p, c_int, c_size_t, c_uint32, c_uint64
from typing import Iterable, NamedTuple

from ._errors import QuenzelError, _check, _error
from ._ffi import lib, qz_buffer, qz_store_op
from ._handles import (_buffer_call, _bytes_arg, _fixed, _Handle, _handle_out, _new_handle, _numbered, _path_arg,
                       _size_call, _take, _text_or_bytes_arg, _uint_arg)
from .channel import _bundle_ptr
from .identity import Bundle


def _name(name) -> bytes:
    return _text_or_bytes_arg(name, "name")


def _names(channels, what: str):
    """(pointers, lengths, count, seqs, buffers, keep) for a list of channel
    names given to a group call; `keep` holds the encoded names alive."""
    if isinstance(channels, (str, bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be a list of channel names, not one name")
    names = [_text_or_bytes_arg(c, f"channels[{i}]") for i, c in enumerate(channels)]
    count = len(names)
    if not count:
        return None, None, 0, None, None, names
    return ((c_char_p * count)(*names), (c_size_t * count)(*map(len, names)), count, (c_uint64 * count)(),
            (qz_buffer * count)(), names)


def _queued(count, seqs, bufs) -> list[tuple[int, bytes]]:
    """(seq, envelope) per channel; every buffer is wiped and freed."""
    out = []
    try:
        for i in range(count):
            out.append((seqs[i], _take(bufs[i])))
    finally:
        for i in range(len(out), count):
            lib.qz_buffer_free(bufs[i])
    return out


class GroupItem(NamedTuple):
    """A group message the store opened, kept in the group's inbox until
    :meth:`Store.group_ack`: its inbox id, the sender's 32-byte id, the
    sender key's epoch, the message's index and the content."""
    id: int
    sender_id: bytes
    epoch: int
    index: int
    content: bytes


class Held(NamedTuple):
    """What :meth:`Store.group_decrypt` gives for a message it held: the
    refusal it waits out ("UnknownSender" or "UnknownEpoch"). The store
    tries it again after every record that adds its sender's key."""
    reason: str


class KeyChange(NamedTuple):
    """A new own sender key: its record and the (seq, envelope) queued for
    each channel named, in their order."""
    record: bytes
    queued: list


# StoreOp kinds: the argument each takes beside the channel (bytes or a
# number), and its C value.
_OP_KINDS = {
    "queue": ("content", None, lib.QZ_STORE_OP_QUEUE),
    "ingest": ("envelope", None, lib.QZ_STORE_OP_INGEST),
    "mark_delivered": (None, "seq", lib.QZ_STORE_OP_MARK_DELIVERED),
    "drop_delivered": (None, None, lib.QZ_STORE_OP_DROP_DELIVERED),
    "ack": (None, "item_id", lib.QZ_STORE_OP_ACK),
}


class StoreOp:
    """One operation of :meth:`Store.apply`, made with a constructor named
    after the store method it stands for:

    ``StoreOp.queue(channel, content)``, ``StoreOp.ingest(channel, envelope)``,
    ``StoreOp.mark_delivered(channel, seq)``, ``StoreOp.drop_delivered(channel)``
    and ``StoreOp.ack(channel, item_id)``.

    The arguments are checked when the operation is made, as the store
    method checks them (TypeError, ValueError naming the argument). An
    operation is immutable; its repr shows the kind, the channel and the
    length of its bytes, never the bytes (a queued content is secret).

    Attributes:
        kind: "queue", "ingest", "mark_delivered", "drop_delivered" or "ack".
        channel: the channel's name, as given (bytes-like as bytes).
        data: the content or envelope (b"" for the other kinds).
        number: the seq or inbox id (0 for the other kinds).
    """

    __slots__ = ("kind", "channel", "data", "number", "_name")

    def __init__(self, kind: str, channel, data=b"", number: int = 0) -> None:
        """Prefer the named constructors; `kind` is one of the kinds above,
        and `data` and `number` are read only by the kinds that take them
        (each must then be of its type all the same)."""
        if not isinstance(kind, str):
            raise TypeError(f"kind must be str, not {type(kind).__name__}")
        if kind not in _OP_KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, _OP_KINDS))}, not {kind!r}")
        data_name, number_name, _ = _OP_KINDS[kind]
        name = _text_or_bytes_arg(channel, "channel")
        data = _bytes_arg(data, data_name or "data")
        number = _uint_arg(number, number_name or "number")
        for attr, value in (("kind", kind), ("channel", channel if isinstance(channel, str) else name),
                            ("data", data), ("number", number), ("_name", name)):
            object.__setattr__(self, attr, value)

    @classmethod
    def queue(cls, channel, content) -> StoreOp:
        """Composes and stores an envelope of `content`, as :meth:`Store.queue`
        without a bundle; its result is (seq, envelope)."""
        return cls("queue", channel, content)

    @classmethod
    def ingest(cls, channel, envelope) -> StoreOp:
        """Opens `envelope` into the channel's inbox, as :meth:`Store.ingest`;
        its result is (inbox id, content)."""
        return cls("ingest", channel, envelope)

    @classmethod
    def mark_delivered(cls, channel, seq: int) -> StoreOp:
        """Marks the pending item `seq` delivered; its result is None."""
        return cls("mark_delivered", channel, number=seq)

    @classmethod
    def drop_delivered(cls, channel) -> StoreOp:
        """Removes every delivered item; its result is how many."""
        return cls("drop_delivered", channel)

    @classmethod
    def ack(cls, channel, item_id: int) -> StoreOp:
        """Removes the inbox item `item_id`; its result is None."""
        return cls("ack", channel, number=item_id)

    def __setattr__(self, attr, value) -> None:
        raise AttributeError("StoreOp is immutable")

    def __delattr__(self, attr) -> None:
        raise AttributeError("StoreOp is immutable")

    def _context(self, index: int) -> str:
        """The context of the operation's refusal: the call, its place, the
        channel and, where there is one, the seq or id."""
        text = f"Store.apply op {index} channel {self.channel!r}"
        if self.kind == "mark_delivered":
            return f"{text} seq {self.number}"
        return f"{text} id {self.number}" if self.kind == "ack" else text

    def __repr__(self) -> str:
        detail = {"queue": f" content={len(self.data)} bytes", "ingest": f" envelope={len(self.data)} bytes",
                  "mark_delivered": f" seq={self.number}", "ack": f" item_id={self.number}"}.get(self.kind, "")
        return f"<StoreOp {self.kind} channel={self.channel!r}{detail}>"


class Store(_Handle):
    """Named channels kept in one encrypted database file.

    Every call that changes a channel is on disk when it returns; received
    content stays in the channel's inbox until acknowledged with :meth:`ack`.
    ``close()`` (or the end of a ``with`` block) releases the file's lock and
    wipes the keys. Neither copyable nor picklable.

    Channel names are ``str`` (UTF-8) or bytes-like, 1 to STORE_MAX_NAME
    bytes. Inbox ids are numbers of the channel's own: increasing, never
    reused, and not consecutive (they share one counter per channel, starting
    at 1, with outbox items and stored prekeys; a channel whose prekey was
    stored first gives its first inbox item id 2).

    Open with exactly one of:
        ``Store(path, key=k)``: a 32-byte storage key (bytes-like);
        ``Store(path, passphrase=p)``: a passphrase (str or bytes-like),
        stretched by Argon2id with `opslimit` and `memlimit` (which apply
        to a new store only).
    ``Store(path, k)`` (the key positionally) still works, with a
    DeprecationWarning.

    Args:
        path: the file (str, bytes or os.PathLike); created if missing.
        busy_timeout_ms: how long to wait for another connection's lock.
        max_page_count: a limit on the file's pages (0: none).
        min_generation: the rollback guard: the :attr:`generation` the
            application last read from this store (kept apart from the
            file, next to the storage key); an older file is refused with
            RolledBackError. 0 (the default) checks nothing.

    Raises:
        WrongKeyError: the key or passphrase does not open the store.
        RolledBackError: the file is older than `min_generation`.
        NotAStoreError, NewerSchemaError, DamagedError, BusyError,
        StoreIoError: the file cannot be opened as this store.
        TypeError: neither or both of key and passphrase, or a wrong type.
        ValueError: a NUL in the path, a key not 32 bytes, a number out of range.
    """

    _free = lib.qz_store_close

    def __init__(self, path, *args, key=None, passphrase=None, opslimit: int = 3, memlimit: int = 64 << 20,
                 busy_timeout_ms: int = 2000, max_page_count: int = 0, min_generation: int = 0) -> None:
        if args:
            if len(args) > 1 or key is not None:
                raise TypeError("Store() takes the key as key=... (or passphrase=...)")
            warnings.warn("Store(path, key) is deprecated: use Store(path, key=...) or Store(path, passphrase=...)",
                          DeprecationWarning, stacklevel=2)
            key = args[0]
        if (key is None) == (passphrase is None):
            raise TypeError("Store() takes exactly one of key=... and passphrase=...")
        p = _path_arg(path)
        self._path = os.fsdecode(p)
        timeout = _uint_arg(busy_timeout_ms, "busy_timeout_ms", 31)
        pages = _uint_arg(max_page_count, "max_page_count", 32)
        guard = _uint_arg(min_generation, "min_generation")
        out = _handle_out(lib.qz_store_open_guarded)
        if key is not None:
            _check(lib.qz_store_open_guarded(p, _fixed(key, 32, "key"), timeout, pages, guard, out),
                   f"Store open {self._path!r}")
        else:
            pw = _text_or_bytes_arg(passphrase, "passphrase")
            _check(lib.qz_store_open_passphrase_guarded(p, pw, len(pw), _uint_arg(opslimit, "opslimit"),
                                                        _uint_arg(memlimit, "memlimit"), timeout, pages, guard, out),
                   f"Store open {self._path!r}")
        super().__init__(out)

    @classmethod
    def open(cls, path, key, *, busy_timeout_ms: int = 2000, max_page_count: int = 0, min_generation: int = 0) -> Store:
        """``Store(path, key=key, ...)``: opens with a 32-byte storage key."""
        return cls(path, key=key, busy_timeout_ms=busy_timeout_ms, max_page_count=max_page_count,
                   min_generation=min_generation)

    @classmethod
    def open_passphrase(cls, path, passphrase, *, opslimit: int = 3, memlimit: int = 64 << 20,
                        busy_timeout_ms: int = 2000, max_page_count: int = 0, min_generation: int = 0) -> Store:
        """``Store(path, passphrase=passphrase, ...)``: opens with a key
        derived from `passphrase` by Argon2id; the costs apply to a new store
        only."""
        return cls(path, passphrase=passphrase, opslimit=opslimit, memlimit=memlimit,
                   busy_timeout_ms=busy_timeout_ms, max_page_count=max_page_count, min_generation=min_generation)

    @property
    def path(self) -> str:
        """The store's file, as given."""
        return self._path

    @property
    def generation(self) -> int:
        """The store's generation: a number that every commit raises and none
        lowers. Keep the latest value outside the file and pass it back as
        `min_generation` when opening, so that an older copy of the file is
        refused instead of reusing sequence numbers."""
        out = c_uint64()
        _check(lib.qz_store_generation(self._live(), byref(out)), "Store.generation")
        return out.value

    @property
    def identity_public_key(self) -> bytes:
        """The 32-byte key the store's prekey bundles are signed with."""
        out = (c_char * 32)()
        _check(lib.qz_store_identity_public_key(self._live(), out), "Store.identity_public_key")
        return out.raw

    def channels(self) -> list[str]:
        """Channel names, in ascending byte order (bytes that are not UTF-8
        come back as surrogates, as os.fsdecode gives them)."""
        ptr = self._live()
        return [_buffer_call(lib.qz_store_channel_name, ptr, i, context="Store.channels")
                .decode("utf-8", "surrogateescape")
                for i in range(_size_call(lib.qz_store_channel_count, ptr, context="Store.channels"))]

    def create_channel(self, name, root, local_id, peer_id) -> None:
        """A new channel, as :class:`Channel` (root, local_id, peer_id).

        Raises:
            ChannelExistsError: the name is taken.
            BadInputError: an empty or too long name.
        """
        n = _name(name)
        _check(lib.qz_store_create_channel(self._live(), n, len(n), _fixed(root, 32, "root"),
                                           _fixed(local_id, 32, "local_id"), _fixed(peer_id, 32, "peer_id")),
               f"Store.create_channel channel {name!r}")

    def import_channel(self, name, root, local_id, peer_id, now: int, snapshot) -> None:
        """A new channel from a snapshot (Channel.snapshot or export_channel),
        dropping prekeys expired at `now`.

        Raises:
            ChannelExistsError: the name is taken.
            BadInputError: a bad name, or a snapshot that does not restore.
        """
        n, snapshot = _name(name), _bytes_arg(snapshot, "snapshot")
        _check(lib.qz_store_import_channel(self._live(), n, len(n), _fixed(root, 32, "root"),
                                           _fixed(local_id, 32, "local_id"), _fixed(peer_id, 32, "peer_id"),
                                           _uint_arg(now, "now"), snapshot, len(snapshot)),
               f"Store.import_channel channel {name!r}")

    def export_channel(self, name) -> bytes:
        """The channel's secret snapshot.

        Raises:
            NoChannelError: no channel of that name.
        """
        n = _name(name)
        return _buffer_call(lib.qz_store_export_channel, self._live(), n, len(n),
                            context=f"Store.export_channel channel {name!r}")

    def queue(self, name, content, bundle: Bundle | None = None) -> tuple[int, bytes]:
        """Composes and stores an envelope of `content` (bytes-like).

        Returns:
            (seq, envelope), as :meth:`Channel.queue_envelope`.

        Raises:
            NoChannelError: no channel of that name.
            RefusedError: the channel refused (outbox full, content too long).
        """
        n, content = _name(name), _bytes_arg(content, "content")
        seq = c_uint64()
        env = _buffer_call(lib.qz_store_queue, self._live(), n, len(n), content, len(content), _bundle_ptr(bundle),
                           seq, context=f"Store.queue channel {name!r}")
        return seq.value, env

    def queue_batch(self, name, contents: Iterable) -> list[tuple[int, bytes] | QuenzelError]:
        """Composes and stores an envelope of each content (bytes-like), in
        order, in one transaction, as :meth:`queue` without a bundle.

        Returns:
            for each content, (seq, envelope) or the exception of its
            refusal (RefusedError: outbox full, content too long; returned,
            not raised). A refused content takes no seq.

        Raises:
            A failure of the whole (the commit, a missing channel), which
            writes nothing.
        """
        n = _name(name)
        items = [_bytes_arg(c, f"contents[{i}]") for i, c in enumerate(contents)]
        count = len(items)
        # The pointers are to the contents' own bytes, kept alive by `items`.
        ptrs = (c_char_p * count)(*items) if count else None
        lens = (c_size_t * count)(*map(len, items)) if count else None
        statuses = (c_int * count)() if count else None
        seqs = (c_uint64 * count)() if count else None
        bufs = (qz_buffer * count)() if count else None
        _check(lib.qz_store_queue_batch(self._live(), n, len(n), ptrs, lens, count, statuses, seqs, bufs),
               f"Store.queue_batch channel {name!r}")
        results: list[tuple[int, bytes] | QuenzelError] = []
        try:
            for i in range(count):
                envelope = _take(bufs[i])
                status = statuses[i]
                results.append((seqs[i], envelope) if status == lib.QZ_OK
                               else _error(status, f"Store.queue_batch channel {name!r} content {i}"))
        finally:
            for i in range(len(results), count):  # left by a failure above: freed all the same
                lib.qz_buffer_free(bufs[i])
        return results

    def pending(self, name) -> list[tuple[int, bytes]]:
        """(seq, envelope) of every item not marked delivered, in order."""
        n = _name(name)
        return _numbered(lib.qz_store_pending_count, lib.qz_store_pending_get, self._live(), n, len(n),
                         context=f"Store.pending channel {name!r}")

    def mark_delivered(self, name, seq: int) -> None:
        """Marks the pending item `seq` delivered.

        Raises:
            NotFoundError: no pending item of that seq.
        """
        n = _name(name)
        _check(lib.qz_store_mark_delivered(self._live(), n, len(n), _uint_arg(seq, "seq")),
               f"Store.mark_delivered channel {name!r} seq {seq}")

    def drop_delivered(self, name) -> int:
        """Removes every delivered item; returns how many."""
        n = _name(name)
        return _size_call(lib.qz_store_drop_delivered, self._live(), n, len(n),
                          context=f"Store.drop_delivered channel {name!r}")

    def ingest(self, name, envelope) -> tuple[int, bytes]:
        """Opens an envelope (bytes-like) into the channel's inbox.

        Returns:
            (inbox id, content).

        Raises:
            NoChannelError: no channel of that name.
            The refusals of :meth:`Channel.ingest`, with nothing written.
        """
        n, envelope = _name(name), _bytes_arg(envelope, "envelope")
        item = c_uint64()
        content = _buffer_call(lib.qz_store_ingest, self._live(), n, len(n), envelope, len(envelope), item,
                               context=f"Store.ingest channel {name!r}")
        return item.value, content

    def ingest_batch(self, name, envelopes: Iterable) -> list[tuple[int, bytes] | QuenzelError]:
        """Ingests the envelopes in one transaction.

        Returns:
            for each envelope, (inbox id, content) or the exception of its
            refusal (returned, not raised).

        Raises:
            A failure of the whole (the commit, a missing channel), which
            writes nothing.
        """
        n = _name(name)
        envs = [_bytes_arg(e, f"envelopes[{i}]") for i, e in enumerate(envelopes)]
        count = len(envs)
        # The pointers are to the envelopes' own bytes, kept alive by `envs`.
        ptrs = (c_char_p * count)(*envs) if count else None
        lens = (c_size_t * count)(*map(len, envs)) if count else None
        statuses = (c_int * count)() if count else None
        ids = (c_uint64 * count)() if count else None
        bufs = (qz_buffer * count)() if count else None
        _check(lib.qz_store_ingest_batch(self._live(), n, len(n), ptrs, lens, count, statuses, ids, bufs),
               f"Store.ingest_batch channel {name!r}")
        results: list[tuple[int, bytes] | QuenzelError] = []
        try:
            for i in range(count):
                content = _take(bufs[i])
                status = statuses[i]
                results.append((ids[i], content) if status == lib.QZ_OK
                               else _error(status, f"Store.ingest_batch channel {name!r} envelope {i}"))
        finally:
            for i in range(len(results), count):  # left by a failure above: wiped all the same
                lib.qz_buffer_free(bufs[i])
        return results

    def inbox(self, name) -> list[tuple[int, bytes]]:
        """(id, content) of every item not yet acknowledged, oldest first."""
        n = _name(name)
        return _numbered(lib.qz_store_inbox_count, lib.qz_store_inbox_get, self._live(), n, len(n),
                         context=f"Store.inbox channel {name!r}")

    def ack(self, name, item_id: int) -> None:
        """Removes an inbox item.

        Raises:
            NotFoundError: no inbox item of that id.
        """
        n = _name(name)
        _check(lib.qz_store_ack(self._live(), n, len(n), _uint_arg(item_id, "item_id")),
               f"Store.ack channel {name!r} id {item_id}")

    def apply(self, ops: Iterable[StoreOp]) -> list:
        """Runs the operations (:class:`StoreOp`), on any channels, in order
        in one transaction: a later operation sees what an earlier one did,
        and one commit writes them all.

        Returns:
            for each operation, its result as the store method of its kind
            gives it ((seq, envelope) for queue, (inbox id, content) for
            ingest, the count for drop_delivered, None for mark_delivered
            and ack), or the exception of its refusal (NoChannelError,
            RefusedError, NotFoundError, an envelope's refusal; returned,
            not raised), whose context names the operation's place and
            channel: ``"NotFound: Store.apply op 2 channel 'bob' id 4"``. A
            refused operation writes nothing and does not stop the others.

        Raises:
            A failure of the whole (the commit), which writes nothing.
            TypeError: `ops` is not an iterable of StoreOp.
        """
        if isinstance(ops, StoreOp):
            raise TypeError("ops must be an iterable of StoreOp, not one StoreOp")
        try:
            ops = list(ops)
        except TypeError:
            raise TypeError(f"ops must be an iterable of StoreOp, not {type(ops).__name__}") from None
        for i, op in enumerate(ops):
            if not isinstance(op, StoreOp):
                raise TypeError(f"ops[{i}] must be StoreOp, not {type(op).__name__}")
        count = len(ops)
        # Each c_char_p field keeps its bytes alive (ctypes holds them with
        # the array), and so does `ops`.
        array = (qz_store_op * count)(*(qz_store_op(_OP_KINDS[op.kind][2], op._name, len(op._name), op.data,
                                                    len(op.data), op.number) for op in ops)) if count else None
        statuses = (c_int * count)() if count else None
        numbers = (c_uint64 * count)() if count else None
        bufs = (qz_buffer * count)() if count else None
        _check(lib.qz_store_apply(self._live(), array, count, statuses, numbers, bufs), "Store.apply")
        results: list = []
        try:
            for i, op in enumerate(ops):
                data = _take(bufs[i])
                status = statuses[i]
                if status != lib.QZ_OK:
                    results.append(_error(status, op._context(i)))
                elif op.kind in ("queue", "ingest"):
                    results.append((numbers[i], data))
                else:
                    results.append(numbers[i] if op.kind == "drop_delivered" else None)
        finally:
            for i in range(len(results), count):  # left by a failure above: wiped all the same
                lib.qz_buffer_free(bufs[i])
        return results

    def publish_prekey(self, name, expiry: int) -> Bundle:
        """A prekey bundle signed by the store's identity, its private half
        stored with the channel.

        Raises:
            RefusedError: the channel holds MAX_PREKEYS prekeys.
        """
        n = _name(name)
        return _new_handle(Bundle, lib.qz_store_publish_prekey, self._live(), n, len(n),
                           _uint_arg(expiry, "expiry"), context=f"Store.publish_prekey channel {name!r}")

    def prune_prekeys(self, name, now: int) -> int:
        """Removes prekeys expired at `now`; returns how many."""
        n = _name(name)
        return _size_call(lib.qz_store_prune_prekeys, self._live(), n, len(n), _uint_arg(now, "now"),
                          context=f"Store.prune_prekeys channel {name!r}")

    # ---- groups ----

    def groups(self) -> list[str]:
        """Group names, in ascending byte order (as :meth:`channels`)."""
        ptr = self._live()
        return [_buffer_call(lib.qz_store_group_name, ptr, i, context="Store.groups")
                .decode("utf-8", "surrogateescape")
                for i in range(_size_call(lib.qz_store_group_count, ptr, context="Store.groups"))]

    def create_group(self, name, group_id, self_id, first_epoch: int = 0) -> None:
        """A new group holding ``Group(group_id, self_id, first_epoch)``,
        kept durably: every group call below commits before it returns.

        Raises:
            GroupExistsError: the name is taken (by a group; channels have
                names of their own).
            BadInputError: an empty or too long name.
        """
        n = _name(name)
        _check(lib.qz_store_create_group(self._live(), n, len(n), _fixed(group_id, 32, "group_id"),
                                         _fixed(self_id, 32, "self_id"), _uint_arg(first_epoch, "first_epoch", 32)),
               f"Store.create_group group {name!r}")

    def group_epoch(self, name) -> tuple[int, int]:
        """(epoch, next index) of the group's own sender key.

        Raises:
            NoGroupError: no group of that name.
        """
        n = _name(name)
        e, i = c_uint32(), c_uint64()
        _check(lib.qz_store_group_info(self._live(), n, len(n), byref(e), byref(i)), f"Store.group_epoch group {name!r}")
        return e.value, i.value

    def group_encrypt(self, name, content) -> bytes:
        """A group message of `content`, handed out only once the advanced
        sender key is on disk.

        Raises:
            NoGroupError: no group of that name.
            TooLargeError, ExhaustedError: refused, nothing written.
        """
        n, content = _name(name), _bytes_arg(content, "content")
        return _buffer_call(lib.qz_store_group_encrypt, self._live(), n, len(n), content, len(content),
                            context=f"Store.group_encrypt group {name!r}")

    def group_decrypt(self, name, message) -> GroupItem | Held:
        """Opens a group message into the group's inbox.

        Returns:
            the :class:`GroupItem`; or :class:`Held` when the message's
            record is not held yet (UnknownSender, UnknownEpoch, and not
            from the own id): the store keeps it (at most 100 per sender and
            1,000 per group, oldest dropped first) and opens it into the
            inbox once :meth:`add_group_record` brings its record.

        Raises:
            NoGroupError: no group of that name.
            MalformedError, WrongGroupError, BadSignatureError, ChainError,
            UnknownSenderError (from the own id): refused, nothing kept.
        """
        n, message = _name(name), _bytes_arg(message, "message")
        item, sender, epoch, index, held = c_uint64(), (c_char * 32)(), c_uint32(), c_uint64(), c_int()
        buf = qz_buffer()
        _check(lib.qz_store_group_decrypt(self._live(), n, len(n), message, len(message), byref(item), sender,
                                          byref(epoch), byref(index), buf, byref(held)),
               f"Store.group_decrypt group {name!r}")
        content = _take(buf)
        if held.value != lib.QZ_OK:
            return Held(lib.qz_status_text(held.value).decode())
        return GroupItem(item.value, sender.raw, epoch.value, index.value, content)

    def add_group_record(self, name, channel, record) -> tuple[bool, int]:
        """Takes a record that arrived on the store channel `channel` (its
        peer is the record's sender); when it adds the sender's key, the
        messages held for it are tried again in the same commit.

        Returns:
            (added, released): False for a redelivery; how many held
            messages opened into the inbox.

        Raises:
            NoGroupError, NoChannelError: no group or channel of that name.
            The refusals of :meth:`Group.add`, with nothing written.
        """
        n, c, record = _name(name), _text_or_bytes_arg(channel, "channel"), _bytes_arg(record, "record")
        added, released = c_int(), c_size_t()
        _check(lib.qz_store_add_group_record(self._live(), n, len(n), c, len(c), record, len(record), byref(added),
                                             byref(released)),
               f"Store.add_group_record group {name!r} channel {channel!r}")
        return added.value == 1, released.value

    def distribute(self, name, channels) -> list[tuple[int, bytes]]:
        """Queues the group's record into each named channel, all in one
        commit (any refusal writes nothing).

        Returns:
            (seq, envelope) per channel, in order.

        Raises:
            NoGroupError, NoChannelError, RefusedError, ExhaustedError.
        """
        n = _name(name)
        ptrs, lens, count, seqs, bufs, _keep = _names(channels, "channels")
        _check(lib.qz_store_distribute(self._live(), n, len(n), ptrs, lens, count, seqs, bufs),
               f"Store.distribute group {name!r}")
        return _queued(count, seqs, bufs)

    def rotate_group(self, name, channels=()) -> KeyChange:
        """A fresh own sender key, its record queued into each named channel
        in the same commit (none named: distribute it next).

        Raises:
            NoGroupError, NoChannelError, RefusedError, ExhaustedError.
        """
        n = _name(name)
        ptrs, lens, count, seqs, bufs, _keep = _names(channels, "channels")
        rec = qz_buffer()
        _check(lib.qz_store_rotate_group(self._live(), n, len(n), ptrs, lens, count, seqs, bufs, rec),
               f"Store.rotate_group group {name!r}")
        record = _take(rec)
        return KeyChange(record, _queued(count, seqs, bufs))

    def remove_member(self, name, member_id, channels=()) -> KeyChange:
        """Drops every record of `member_id`, then as :meth:`rotate_group`.

        Raises:
            WrongSenderError: the own id.
            NoGroupError, NoChannelError, RefusedError, ExhaustedError.
        """
        n = _name(name)
        member = _fixed(member_id, 32, "member_id")
        ptrs, lens, count, seqs, bufs, _keep = _names(channels, "channels")
        rec = qz_buffer()
        _check(lib.qz_store_remove_member(self._live(), n, len(n), member, ptrs, lens, count, seqs, bufs, rec),
               f"Store.remove_member group {name!r}")
        record = _take(rec)
        return KeyChange(record, _queued(count, seqs, bufs))

    def group_inbox(self, name) -> list[GroupItem]:
        """Every opened group message not yet acknowledged, oldest first."""
        n = _name(name)
        ptr = self._live()
        context = f"Store.group_inbox group {name!r}"
        items = []
        for i in range(_size_call(lib.qz_store_group_inbox_count, ptr, n, len(n), context=context)):
            item, sender, epoch, index = c_uint64(), (c_char * 32)(), c_uint32(), c_uint64()
            content = _buffer_call(lib.qz_store_group_inbox_get, ptr, n, len(n), i, byref(item), sender, byref(epoch),
                                   byref(index), context=context)
            items.append(GroupItem(item.value, sender.raw, epoch.value, index.value, content))
        return items

    def group_ack(self, name, item_id: int) -> None:
        """Removes a group inbox item.

        Raises:
            NotFoundError: no group inbox item of that id.
        """
        n = _name(name)
        _check(lib.qz_store_group_ack(self._live(), n, len(n), _uint_arg(item_id, "item_id")),
               f"Store.group_ack group {name!r} id {item_id}")

    def group_held(self, name) -> int:
        """How many messages the group holds for a record not yet taken."""
        n = _name(name)
        return _size_call(lib.qz_store_group_held_count, self._live(), n, len(n),
                          context=f"Store.group_held group {name!r}")

    def _describe(self) -> str:
        return f"path={self._path!r}"

    def __repr__(self) -> str:
        state = "closed" if self._ptr is None else "open"
        return f"<Store path={self._path!r} {state}>"
