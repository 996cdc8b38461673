"""Signing identities and prekey bundles."""

from __future__ import annotations

from ctypes import c_char, c_uint64

from ._errors import _check
from ._ffi import lib
from ._handles import _bytes_arg, _ByteForm, _fixed, _Handle, _handle_out, _new_handle, _uint_arg


class Identity(_Handle):
    """An Ed25519 signing identity: signs prekey bundles and messages.

    Holds a secret key, wiped on ``close()``; neither copyable nor picklable
    (keep its seed, or make a new one)."""

    _free = lib.qz_identity_free

    def __init__(self) -> None:
        """A new random identity.

        Raises:
            FaultError: the system's random source failed.
        """
        out = _handle_out(lib.qz_identity_generate)
        _check(lib.qz_identity_generate(out), "Identity.generate")
        super().__init__(out)

    @classmethod
    def generate(cls) -> Identity:
        """A new random identity (the same as ``Identity()``)."""
        return cls()

    @classmethod
    def from_seed(cls, seed) -> Identity:
        """The identity of a secret seed.

        Args:
            seed: 32 bytes (bytes-like).

        Raises:
            TypeError: `seed` is not bytes-like.
            ValueError: `seed` is not 32 bytes.
        """
        return _new_handle(cls, lib.qz_identity_from_seed, _fixed(seed, 32, "seed"),
                           context="Identity.from_seed")

    @property
    def public_key(self) -> bytes:
        """The 32-byte public key that signatures verify against."""
        out = (c_char * 32)()
        _check(lib.qz_identity_public_key(self._live(), out), "Identity.public_key")
        return out.raw

    def sign(self, message) -> bytes:
        """The deterministic 64-byte signature of `message` (bytes-like).

        Raises:
            TypeError: `message` is not bytes-like.
            ValueError: the identity is closed.
        """
        sig = (c_char * 64)()
        message = _bytes_arg(message, "message")
        _check(lib.qz_identity_sign(self._live(), message, len(message), sig), "Identity.sign")
        return sig.raw

    def _describe(self) -> str:
        return f"public_key={self.public_key.hex()[:16]}..."


def verify(public_key, message, signature) -> None:
    """Checks a signature; returns None when it is valid.

    Args:
        public_key: 32 bytes (bytes-like).
        message: the signed bytes (bytes-like).
        signature: 64 bytes (bytes-like).

    Raises:
        BadSignatureError: the signature does not verify.
        TypeError, ValueError: an argument of the wrong type or length.
    """
    message = _bytes_arg(message, "message")
    _check(lib.qz_verify(_fixed(public_key, 32, "public_key"), message, len(message),
                         _fixed(signature, 64, "signature")), "verify")


class Bundle(_ByteForm):
    """A one-time prekey bundle: public, signed by its publisher.

    ``Bundle(data)`` parses its BUNDLE_LEN-byte wire form (bytes-like);
    ``bytes(bundle)`` gives it back. Equal bundles have equal bytes; copies
    are independent objects.

    Raises (constructor):
        MalformedError: `data` is not BUNDLE_LEN bytes.
    """

    _free = lib.qz_bundle_free
    _parse = lib.qz_bundle_parse
    _bytes = lib.qz_bundle_bytes

    def verify(self, publisher_key, now: int) -> None:
        """Checks the bundle before it is used; returns None when it is
        signed by `publisher_key` (32 bytes) and unexpired at `now` (the
        caller's clock, an unsigned 64-bit number compared with the expiry).

        Raises:
            InvalidBundleError: bad signature, expired, or a bad key.
            TypeError, ValueError: an argument of the wrong type or range.
        """
        _check(lib.qz_bundle_verify(self._live(), _fixed(publisher_key, 32, "publisher_key"),
                                    _uint_arg(now, "now")), "Bundle.verify")

    @property
    def id(self) -> bytes:
        """The bundle's 16-byte identifier."""
        out = (c_char * 16)()
        _check(lib.qz_bundle_info(self._live(), out, None), "Bundle.id")
        return out.raw

    @property
    def expiry(self) -> int:
        """The expiry the publisher gave (a time on the caller's clock)."""
        out = c_uint64()
        _check(lib.qz_bundle_info(self._live(), None, out), "Bundle.expiry")
        return out.value

    def _describe(self) -> str:
        return f"id={self.id.hex()} expiry={self.expiry}"
