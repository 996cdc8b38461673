"""Media items: chunked encryption and the manifest that opens them."""

from __future__ import annotations

from typing import Iterable

from ._errors import CorruptError, _check
from ._ffi import ffi, lib
from ._handles import _buffer_call, _ByteForm, _Handle, _take

MEDIA_SEALED_CHUNK_SIZE = lib.QZ_MEDIA_SEALED_CHUNK_SIZE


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
