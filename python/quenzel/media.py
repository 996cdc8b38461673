"""Media items: chunked encryption and the manifest that opens them."""

from __future__ import annotations

from ctypes import POINTER, c_uint64
from typing import Iterable

from ._errors import _check
from ._ffi import lib, qz_buffer, qz_chunk, qz_manifest
from ._handles import _buffer_call, _bytes_arg, _ByteForm, _Handle, _take, _text_arg, _uint_arg

MEDIA_SEALED_CHUNK_SIZE = lib.QZ_MEDIA_SEALED_CHUNK_SIZE


class Manifest(_ByteForm):
    """What checks and decrypts one media item; carries the item's key.

    ``Manifest(data)`` parses its byte form (bytes-like); ``bytes(m)`` gives
    it back (send it only inside an envelope). Made by :func:`encrypt_media`.
    Equal manifests have equal bytes; copies are independent objects; not
    picklable. Its repr shows no key.

    Raises (constructor):
        MalformedError: `data` is not a manifest byte form.
    """

    _free = lib.qz_manifest_free
    _parse = lib.qz_manifest_parse
    _bytes = lib.qz_manifest_bytes

    def _info(self):
        size, expiry = c_uint64(), c_uint64()
        mime = _buffer_call(lambda m, buf: lib.qz_manifest_info(m, buf, size, expiry), self._live(),
                            context="Manifest info")
        return mime.decode(), size.value, expiry.value

    @property
    def mime(self) -> str:
        """The media type ("" when none)."""
        return self._info()[0]

    @property
    def size(self) -> int:
        """The plaintext's length in bytes."""
        return self._info()[1]

    @property
    def expiry(self) -> int:
        """The expiry given at encryption, carried unchanged."""
        return self._info()[2]

    def _describe(self) -> str:
        mime, size, expiry = self._info()
        return f"mime={mime!r} size={size} expiry={expiry}"


def encrypt_media(plaintext, mime: str = "", expiry: int = 0) -> tuple[Manifest, list[bytes]]:
    """Encrypts a media item under a fresh key.

    Args:
        plaintext: at most MEDIA_MAX_SIZE bytes (bytes-like).
        mime: the media type (str, at most MEDIA_MAX_MIME bytes as UTF-8).
        expiry: carried in the manifest, never interpreted (unsigned 64-bit).

    Returns:
        (manifest, chunks): the manifest and the sealed chunks in order.

    Raises:
        TooLargeError: the plaintext or media type is too long.
        InvalidMimeError: the media type is not valid UTF-8.
        TypeError, ValueError: an argument of the wrong type or range.
    """
    plaintext = _bytes_arg(plaintext, "plaintext")
    mime_bytes = _text_arg(mime, "mime")
    out = POINTER(qz_manifest)()
    chunks = qz_buffer()
    _check(lib.qz_media_encrypt(plaintext, len(plaintext), mime_bytes, len(mime_bytes), _uint_arg(expiry, "expiry"),
                                out, chunks), "encrypt_media")
    manifest = Manifest.__new__(Manifest)
    _Handle.__init__(manifest, out)
    joined = _take(chunks)
    step = MEDIA_SEALED_CHUNK_SIZE
    return manifest, [joined[i:i + step] for i in range(0, len(joined), step)]


def decrypt_media(manifest: Manifest, chunks: Iterable) -> bytes:
    """Checks a set of sealed chunks against the manifest, then decrypts it.

    The set is checked as a whole before anything is decrypted. Chunks may
    have any lengths the media format allows (a short last chunk included).

    Args:
        manifest: the item's :class:`Manifest`.
        chunks: the sealed chunks in order (each bytes-like).

    Returns:
        The plaintext.

    Raises:
        CorruptError: the chunks do not belong to the manifest.
        TypeError: `manifest` is not a Manifest, or a chunk not bytes-like.
    """
    if not isinstance(manifest, Manifest):
        raise TypeError(f"manifest must be Manifest, not {type(manifest).__name__}")
    held = [_bytes_arg(c, f"chunks[{i}]") for i, c in enumerate(chunks)]
    count = len(held)
    # Each entry points into its bytes object, which `held` (and the
    # array itself) keeps alive through the call; an empty chunk is NULL.
    array = (qz_chunk * count)(*[(c or None, len(c)) for c in held]) if count else None
    return _buffer_call(lib.qz_media_decrypt_chunks, manifest._live(), array, count, context="decrypt_media")
