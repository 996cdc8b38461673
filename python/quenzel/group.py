"""Groups (one message encrypted once for many members) and safety numbers
(a code two people compare to verify each other's identity keys)."""

from __future__ import annotations

from ctypes import byref, c_char, c_int, c_uint32, c_uint64
from typing import NamedTuple

from ._errors import _check
from ._ffi import lib
from ._handles import _buffer_call, _bytes_arg, _fixed, _Handle, _handle_out, _new_handle, _uint_arg

GROUP_RECORD_LEN = lib.QZ_GROUP_RECORD_LEN
GROUP_MAX_CONTENT = lib.QZ_GROUP_MAX_CONTENT
SAFETY_NUMBER_LEN = lib.QZ_SAFETY_NUMBER_LEN
SAFETY_SCANNABLE_LEN = lib.QZ_SAFETY_SCANNABLE_LEN


class GroupMessage(NamedTuple):
    """A group message that opened: its sender's 32-byte id, the sender
    key's epoch, the message's index under it, and the content."""
    sender_id: bytes
    epoch: int
    index: int
    content: bytes


class Group(_Handle):
    """One member's group session, in memory: its own sender key and the
    records of the other members it holds.

    Holds chain keys and a signing key, wiped on ``close()`` (or at the end
    of a ``with`` block); neither copyable nor picklable (save it with
    :meth:`snapshot`, after every :meth:`encrypt` and before the message
    leaves, or keep it in a :class:`Store`, which does that itself).

    Args:
        group_id: the group's 32-byte id, chosen by the application.
        self_id: this member's 32-byte party identifier.
        first_epoch: the first sender key's epoch (0; a member that lost its
            session and joins again passes one above any it used).

    Raises:
        TypeError, ValueError: an argument of the wrong type, length or range.
    """

    _free = lib.qz_group_free

    def __init__(self, group_id, self_id, first_epoch: int = 0) -> None:
        out = _handle_out(lib.qz_group_create)
        _check(lib.qz_group_create(_fixed(group_id, 32, "group_id"), _fixed(self_id, 32, "self_id"),
                                   _uint_arg(first_epoch, "first_epoch", 32), out), "Group")
        super().__init__(out)

    @classmethod
    def restore(cls, snapshot) -> Group:
        """The session of a snapshot (:meth:`snapshot`).

        Raises:
            MalformedError: `snapshot` is not one.
            TypeError: `snapshot` is not bytes-like.
        """
        snapshot = _bytes_arg(snapshot, "snapshot")
        return _new_handle(cls, lib.qz_group_restore, snapshot, len(snapshot), context="Group.restore")

    @property
    def epoch(self) -> int:
        """The own sender key's epoch."""
        e = c_uint32()
        _check(lib.qz_group_info(self._live(), byref(e), None), "Group.epoch")
        return e.value

    @property
    def next_index(self) -> int:
        """The index the next :meth:`encrypt` uses."""
        n = c_uint64()
        _check(lib.qz_group_info(self._live(), None, byref(n)), "Group.next_index")
        return n.value

    def distribution(self) -> bytes:
        """The record of the own sender key (GROUP_RECORD_LEN bytes, secret),
        to send to each other member inside the two-party channel's envelope.

        Raises:
            ExhaustedError: the sender key must rotate first.
        """
        return _buffer_call(lib.qz_group_distribution, self._live(), context="Group.distribution")

    def add(self, record, from_id) -> bool:
        """Takes a record that arrived on the channel whose peer is `from_id`.

        Returns:
            True for a new receiving state, False for a redelivery.

        Raises:
            MalformedError, WrongGroupError, WrongSenderError, ConflictError,
            StaleEpochError, TooManyMembersError: refused, nothing changed.
        """
        record = _bytes_arg(record, "record")
        added = c_int()
        _check(lib.qz_group_add(self._live(), record, len(record), _fixed(from_id, 32, "from_id"), byref(added)),
               "Group.add")
        return added.value == 1

    def encrypt(self, content) -> bytes:
        """A group message of `content` (bytes-like, at most
        GROUP_MAX_CONTENT bytes) for every member holding the own record.

        Raises:
            TooLargeError, ExhaustedError: refused, nothing changed.
        """
        content = _bytes_arg(content, "content")
        return _buffer_call(lib.qz_group_encrypt, self._live(), content, len(content), context="Group.encrypt")

    def decrypt(self, message) -> GroupMessage:
        """Opens a group message.

        Raises:
            UnknownSenderError, UnknownEpochError: its record is not held
                (yet: keep the message and try again after the next record).
            MalformedError, WrongGroupError, BadSignatureError, ChainError:
                refused; nothing changed.
        """
        message = _bytes_arg(message, "message")
        sender, epoch, index = (c_char * 32)(), c_uint32(), c_uint64()
        content = _buffer_call(lib.qz_group_decrypt, self._live(), message, len(message), sender, byref(epoch),
                               byref(index), context="Group.decrypt")
        return GroupMessage(sender.raw, epoch.value, index.value, content)

    def rotate(self) -> bytes:
        """A fresh sender key at the next epoch; returns its record, for
        every remaining member.

        Raises:
            ExhaustedError: the last epoch.
        """
        return _buffer_call(lib.qz_group_rotate, self._live(), context="Group.rotate")

    def remove(self, member_id) -> bytes:
        """Drops every record of `member_id`, then rotates; returns the new
        record. The other members must remove it too.

        Raises:
            WrongSenderError: the own id.
            ExhaustedError: the last epoch.
        """
        return _buffer_call(lib.qz_group_remove, self._live(), _fixed(member_id, 32, "member_id"),
                            context="Group.remove")

    def snapshot(self) -> bytes:
        """The whole session's byte form (secret)."""
        return _buffer_call(lib.qz_group_snapshot, self._live(), context="Group.snapshot")

    def _describe(self) -> str:
        return f"epoch={self.epoch} next_index={self.next_index}"


def _keys(local_key, local_id, remote_key, remote_id) -> tuple[bytes, bytes, bytes, bytes]:
    return (_fixed(local_key, 32, "local_key"), _fixed(local_id, 32, "local_id"),
            _fixed(remote_key, 32, "remote_key"), _fixed(remote_id, 32, "remote_id"))


def safety_number(local_key, local_id, remote_key, remote_id) -> str:
    """The safety number of this party (identity public key, party id) and
    the remote one: SAFETY_NUMBER_LEN decimal digits, the same on both
    devices (see :func:`display_safety_number` for the form people read).

    Raises:
        TypeError, ValueError: an argument that is not 32 bytes.
    """
    out = (c_char * (SAFETY_NUMBER_LEN + 1))()
    _check(lib.qz_safety_number(*_keys(local_key, local_id, remote_key, remote_id), out), "safety_number")
    return out.value.decode("ascii")


def display_safety_number(number: str) -> str:
    """A safety number as people compare it: 12 groups of 5 digits
    separated by single spaces.

    Raises:
        TypeError: `number` is not a str.
        ValueError: not SAFETY_NUMBER_LEN decimal digits.
    """
    if not isinstance(number, str):
        raise TypeError(f"number must be str, not {type(number).__name__}")
    if len(number) != SAFETY_NUMBER_LEN or not number.isascii() or not number.isdigit():
        raise ValueError(f"number must be {SAFETY_NUMBER_LEN} decimal digits")
    return " ".join(number[i:i + 5] for i in range(0, SAFETY_NUMBER_LEN, 5))


def scannable(local_key, local_id, remote_key, remote_id) -> bytes:
    """The safety number's form for a QR code (SAFETY_SCANNABLE_LEN bytes)."""
    out = (c_char * SAFETY_SCANNABLE_LEN)()
    _check(lib.qz_safety_scannable(*_keys(local_key, local_id, remote_key, remote_id), out), "scannable")
    return out.raw


def compare_scanned(own, scanned) -> bool:
    """True only when `own` (this device's :func:`scannable`) and `scanned`
    (read from the other device) belong together; False for anything else,
    a wrong length or version included.

    Raises:
        TypeError: an argument that is not bytes-like.
    """
    own, scanned = _bytes_arg(own, "own"), _bytes_arg(scanned, "scanned")
    match = c_int()
    _check(lib.qz_safety_compare_scanned(own, len(own), scanned, len(scanned), byref(match)), "compare_scanned")
    return match.value == 1

