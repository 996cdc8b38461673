"""Signing identities and prekey bundles."""

from __future__ import annotations

from ._errors import _check
from ._ffi import ffi, lib
from ._handles import _ByteForm, _fixed, _Handle, _new_handle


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
