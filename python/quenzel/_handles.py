"""Owners of C handles, argument conversion, and the calls that fill
buffers and counts."""

from __future__ import annotations

import hmac
import os
from ctypes import c_size_t, c_uint64

from ._errors import _check
from ._ffi import lib, qz_buffer

_BYTES_TYPES = "bytes, bytearray or memoryview"


def _bytes_arg(value, name: str) -> bytes:
    """`value` as bytes: any bytes-like object; TypeError naming `name`
    for anything else (a str included: text is not bytes)."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be {_BYTES_TYPES}, not {type(value).__name__}")


def _fixed(value, n: int, name: str) -> bytes:
    """A bytes-like argument of exactly `n` bytes; ValueError otherwise."""
    value = _bytes_arg(value, name)
    if len(value) != n:
        raise ValueError(f"{name} must be {n} bytes, not {len(value)}")
    return value


def _text_arg(value, name: str) -> bytes:
    """A text argument (str) as UTF-8; a lone surrogate carries the byte
    it escapes (surrogateescape). TypeError naming `name` otherwise."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError(f"{name} must be str, not {type(value).__name__}")


def _text_or_bytes_arg(value, name: str) -> bytes:
    """A str (as UTF-8) or any bytes-like object, for values that are byte
    strings to the library but usually text (channel names, passphrases)."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{name} must be str, {_BYTES_TYPES}, not {type(value).__name__}")


def _uint_arg(value, name: str, bits: int = 64) -> int:
    """An int in [0, 2**bits); TypeError for a non-int (bool included),
    ValueError naming `name` for one out of range."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    if value < 0 or value >= 1 << bits:
        raise ValueError(f"{name} must be between 0 and {(1 << bits) - 1}, not {value}")
    return value


def _path_arg(path) -> bytes:
    """A file system path (str, bytes or os.PathLike) as bytes; ValueError
    for one with a NUL byte, which the C interface would cut at."""
    try:
        encoded = os.fsencode(path)
    except TypeError:
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    if b"\0" in encoded:
        raise ValueError("path: embedded null byte")
    return encoded


def _take(buf: qz_buffer) -> bytes:
    """The bytes of a filled qz_buffer, which is then wiped and freed."""
    try:
        n = buf.len
        return buf.data[:n] if n else b""  # a slice of a c_char pointer: one copy into bytes
    finally:
        lib.qz_buffer_free(buf)


def _buffer_call(fn, *args, context: str = "") -> bytes:
    buf = qz_buffer()
    _check(fn(*args, buf), context)
    return _take(buf)


class _Handle:
    """Owns one C handle; ``close()`` (or collection) frees and wipes it.
    Not copyable and not picklable: a copy would share the C object, and
    closing one would leave the other on freed memory."""

    _free = None  # the C release function of the handle type
    _ptr = None

    def __init__(self, ptr) -> None:
        self._ptr = ptr

    def _live(self):
        if self._ptr is None:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._ptr

    @property
    def closed(self) -> bool:
        """True once ``close()`` has run."""
        return self._ptr is None

    def close(self) -> None:
        """Frees the handle now, wiping its keys; later use raises ValueError.
        Closing again does nothing."""
        if self._ptr is not None:
            ptr, self._ptr = self._ptr, None
            type(self)._free(ptr)

    def __del__(self) -> None:
        self.close()

    def __enter__(self):
        """Returns the object itself, closed at the end of the ``with`` block."""
        return self

    def __exit__(self, *exc) -> None:
        """Closes the object."""
        self.close()

    def __copy__(self):
        raise TypeError(f"{type(self).__name__} cannot be copied: it owns a C handle")

    def __deepcopy__(self, memo):
        raise TypeError(f"{type(self).__name__} cannot be copied: it owns a C handle")

    def __reduce_ex__(self, protocol):
        raise TypeError(f"{type(self).__name__} cannot be pickled: it owns a C handle"
                        + (" (pickle bytes(obj) instead)" if isinstance(self, _ByteForm) else ""))

    def _describe(self) -> str:
        return ""

    def __repr__(self) -> str:
        if self._ptr is None:
            return f"<{type(self).__name__} closed>"
        detail = self._describe()
        return f"<{type(self).__name__} {detail}>" if detail else f"<{type(self).__name__}>"


class _ByteForm(_Handle):
    """A handle parsed from, and written back to, a byte form. Copies are
    real copies (parsed again from the byte form); equal when their byte
    forms are equal."""

    _parse = None  # qz_*_parse
    _bytes = None  # qz_*_bytes

    def __init__(self, data) -> None:
        """Parses the byte form (any bytes-like object).

        Raises:
            MalformedError: `data` is not one.
            TypeError: `data` is not bytes-like.
        """
        data = _bytes_arg(data, "data")
        parse = type(self)._parse
        out = _handle_out(parse)
        _check(parse(data, len(data), out), f"{type(self).__name__} parse")
        super().__init__(out)

    @classmethod
    def from_bytes(cls, data):
        """The same as the constructor: parses a byte form."""
        return cls(data)

    def to_bytes(self) -> bytes:
        """The byte form."""
        return _buffer_call(type(self)._bytes, self._live())

    def __bytes__(self) -> bytes:
        """The byte form, as ``to_bytes()``."""
        return self.to_bytes()

    def __copy__(self):
        return type(self)(self.to_bytes())

    def __deepcopy__(self, memo):
        return type(self)(self.to_bytes())

    def __eq__(self, other) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        # A manifest's bytes carry its key: compared in constant time.
        return hmac.compare_digest(self.to_bytes(), other.to_bytes())

    def __hash__(self) -> int:
        return hash((type(self).__name__, self.to_bytes()))


def _size_call(fn, *args, context: str = "") -> int:
    n = c_size_t()
    _check(fn(*args, n), context)
    return n.value


def _numbered(count_fn, get_fn, *args, context: str = "") -> list[tuple[int, bytes]]:
    """(number, bytes) of every item a count/get pair of C calls lists, in
    order; the get call takes the index, a uint64_t output and a buffer."""
    number = c_uint64()
    items = []
    for i in range(_size_call(count_fn, *args, context=context)):
        data = _buffer_call(get_fn, *args, i, number, context=context)
        items.append((number.value, data))
    return items


def _handle_out(fn):
    """A NULL handle pointer for the last argument of `fn`, its `qz_* **out`
    (passed as it is, ctypes gives the C call its address)."""
    return fn.argtypes[-1]._type_()


def _new_handle(cls, fn, *args, context: str = ""):
    """An object of `cls` owning the handle that `fn(*args, &out)` makes."""
    out = _handle_out(fn)
    _check(fn(*args, out), context)
    obj = cls.__new__(cls)
    _Handle.__init__(obj, out)
    return obj
