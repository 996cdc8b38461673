"""Owners of C handles and the calls that fill buffers and counts."""

from __future__ import annotations

from ._errors import _check
from ._ffi import ffi, lib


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
