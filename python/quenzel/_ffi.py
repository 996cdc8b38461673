"""Low layer: the C interface of libquenzel.so.0, declared call for call
with the standard library's ctypes, so the package needs nothing beyond
Python itself.

Every function of capi/include/quenzel.h is declared below with its exact
argument and result types, and every constant with its value (a test
compares the two). C types map to ctypes as follows:

* ``const uint8_t *`` and ``const char *`` (byte inputs, fixed-size ones
  such as ``const uint8_t key[32]`` included): ``c_char_p``, so a ``bytes``
  object is passed where it lies, without a copy;
* ``uint8_t *`` (fixed-size outputs, and the bytes of a qz_buffer):
  ``POINTER(c_char)``: c_char is ctypes' one-byte type, of uint8_t's size
  and alignment, whose arrays and pointer slices are ``bytes`` (a slice of
  a ``POINTER(c_uint8)`` would be a list of ints), so an output becomes
  ``bytes`` in one copy;
* ``size_t``, ``uint64_t``, ``uint32_t``, ``int``: ``c_size_t``,
  ``c_uint64``, ``c_uint32``, ``c_int``; ``qz_status``: ``c_int``;
* each opaque handle type: an incomplete Structure of the same name, passed
  as a pointer to it, so one handle type cannot be passed for another;
* ``qz_buffer``, ``qz_chunk`` and ``qz_store_op``: Structures of the
  header's layout.

The library is opened from the file named by the environment variable
QUENZEL_LIB if it is set, otherwise from beside this package (as the build
stages it and the wheel carries it), otherwise by the system's library
search. Only the declared names are reachable through ``lib``.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, Structure, c_char, c_char_p, c_int, c_size_t, c_uint32, c_uint64

SONAME = "libquenzel.so.0"

CONSTANTS = {
    "QZ_VERSION_MAJOR": 0,
    "QZ_VERSION_MINOR": 2,
    "QZ_VERSION_PATCH": 0,
    "QZ_KEY_LEN": 32,
    "QZ_SIGNATURE_LEN": 64,
    "QZ_PREKEY_ID_LEN": 16,
    "QZ_BUNDLE_LEN": 1304,
    "QZ_MAX_ENVELOPE": 65536,
    "QZ_MAX_OUTBOX": 256,
    "QZ_MAX_PREKEYS": 512,
    "QZ_MEDIA_CHUNK_SIZE": 49152,
    "QZ_MEDIA_SEALED_CHUNK_SIZE": 49168,
    "QZ_MEDIA_MAX_SIZE": 67108864,
    "QZ_MEDIA_MAX_MIME": 64,
    "QZ_STORE_MAX_NAME": 255,
    "QZ_GROUP_RECORD_LEN": 141,
    "QZ_GROUP_MAX_CONTENT": 65276,
    "QZ_SAFETY_NUMBER_LEN": 60,
    "QZ_SAFETY_SCANNABLE_LEN": 61,
    "QZ_STORE_OP_QUEUE": 1,
    "QZ_STORE_OP_INGEST": 2,
    "QZ_STORE_OP_MARK_DELIVERED": 3,
    "QZ_STORE_OP_DROP_DELIVERED": 4,
    "QZ_STORE_OP_ACK": 5,
}

# The values of enum qz_status, in the header's order.
STATUSES = {
    "QZ_OK": 0,
    "QZ_MALFORMED": 1,
    "QZ_UNKNOWN_PREKEY": 2,
    "QZ_CHAIN_MALFORMED": 3,
    "QZ_CHAIN_REPLAY": 4,
    "QZ_CHAIN_TOO_MANY_SKIPPED": 5,
    "QZ_CHAIN_DECRYPT": 6,
    "QZ_TOO_LARGE": 7,
    "QZ_CORRUPT": 8,
    "QZ_INVALID_MIME": 9,
    "QZ_BAD_SIGNATURE": 10,
    "QZ_INVALID_BUNDLE": 11,
    "QZ_OUTBOX_FULL": 12,
    "QZ_PREKEY_STORE_FULL": 13,
    "QZ_NOT_PENDING": 14,
    "QZ_EXHAUSTED": 15,
    "QZ_INVALID_ARGUMENT": 16,
    "QZ_NO_MEMORY": 17,
    "QZ_FAULT": 18,
    "QZ_NOT_A_STORE": 19,
    "QZ_NEWER_SCHEMA": 20,
    "QZ_WRONG_KEY": 21,
    "QZ_DAMAGED": 22,
    "QZ_BUSY": 23,
    "QZ_DISK_FULL": 24,
    "QZ_IO": 25,
    "QZ_NO_CHANNEL": 26,
    "QZ_CHANNEL_EXISTS": 27,
    "QZ_BAD_INPUT": 28,
    "QZ_REFUSED": 29,
    "QZ_NOT_FOUND": 30,
    "QZ_ROLLED_BACK": 31,
    "QZ_WRONG_GROUP": 32,
    "QZ_WRONG_SENDER": 33,
    "QZ_UNKNOWN_SENDER": 34,
    "QZ_UNKNOWN_EPOCH": 35,
    "QZ_CONFLICT": 36,
    "QZ_STALE_EPOCH": 37,
    "QZ_TOO_MANY_MEMBERS": 38,
    "QZ_NO_GROUP": 39,
    "QZ_GROUP_EXISTS": 40,
}


class qz_buffer(Structure):
    """A library-allocated byte string: ``uint8_t *data; size_t len;``."""
    _fields_ = [("data", POINTER(c_char)), ("len", c_size_t)]


class qz_chunk(Structure):
    """One sealed media chunk: ``const uint8_t *data; size_t len;``."""
    _fields_ = [("data", c_char_p), ("len", c_size_t)]


class qz_store_op(Structure):
    """One operation of qz_store_apply: ``uint32_t kind; const char *channel;
    size_t channel_len; const uint8_t *bytes; size_t bytes_len; uint64_t
    number;``."""
    _fields_ = [("kind", c_uint32), ("channel", c_char_p), ("channel_len", c_size_t), ("bytes", c_char_p),
                ("bytes_len", c_size_t), ("number", c_uint64)]


# The opaque handle types: never looked into, only pointed to.
class qz_identity(Structure):
    pass


class qz_bundle(Structure):
    pass


class qz_channel(Structure):
    pass


class qz_manifest(Structure):
    pass


class qz_store(Structure):
    pass


class qz_group(Structure):
    pass


STRUCTS = {"qz_buffer": qz_buffer, "qz_chunk": qz_chunk, "qz_store_op": qz_store_op}
HANDLES = {t.__name__: t for t in (qz_identity, qz_bundle, qz_channel, qz_manifest, qz_store, qz_group)}

_status = c_int          # qz_status
_bytes_in = c_char_p     # const uint8_t * / const char *: a bytes object, passed in place
_bytes_out = POINTER(c_char)  # uint8_t *: see above
_size_out = POINTER(c_size_t)
_u64_out = POINTER(c_uint64)
_buffer = POINTER(qz_buffer)
_identity, _identity_out = POINTER(qz_identity), POINTER(POINTER(qz_identity))
_bundle, _bundle_out = POINTER(qz_bundle), POINTER(POINTER(qz_bundle))
_channel, _channel_out = POINTER(qz_channel), POINTER(POINTER(qz_channel))
_manifest, _manifest_out = POINTER(qz_manifest), POINTER(POINTER(qz_manifest))
_store, _store_out = POINTER(qz_store), POINTER(POINTER(qz_store))
_group, _group_out = POINTER(qz_group), POINTER(POINTER(qz_group))
_u32_out = POINTER(c_uint32)
_int_out = POINTER(c_int)
_names = (POINTER(c_char_p), POINTER(c_size_t), c_size_t)  # const char *const *, const size_t *, size_t count
_name = (_bytes_in, c_size_t)  # a store channel name: const char *name, size_t name_len

# name: (result type, argument types), in the header's order.
FUNCTIONS = {
    "qz_status_text": (c_char_p, (c_int,)),
    "qz_version": (c_char_p, ()),
    "qz_buffer_free": (None, (_buffer,)),

    "qz_identity_generate": (_status, (_identity_out,)),
    "qz_identity_from_seed": (_status, (_bytes_in, _identity_out)),
    "qz_identity_free": (None, (_identity,)),
    "qz_identity_public_key": (_status, (_identity, _bytes_out)),
    "qz_identity_sign": (_status, (_identity, _bytes_in, c_size_t, _bytes_out)),
    "qz_verify": (_status, (_bytes_in, _bytes_in, c_size_t, _bytes_in)),

    "qz_bundle_parse": (_status, (_bytes_in, c_size_t, _bundle_out)),
    "qz_bundle_free": (None, (_bundle,)),
    "qz_bundle_bytes": (_status, (_bundle, _buffer)),
    "qz_bundle_verify": (_status, (_bundle, _bytes_in, c_uint64)),
    "qz_bundle_info": (_status, (_bundle, _bytes_out, _u64_out)),

    "qz_channel_new": (_status, (_bytes_in, _bytes_in, _bytes_in, _channel_out)),
    "qz_channel_free": (None, (_channel,)),
    "qz_channel_queue": (_status, (_channel, _bytes_in, c_size_t, _bundle, _u64_out)),
    "qz_channel_queue_envelope": (_status, (_channel, _bytes_in, c_size_t, _bundle, _u64_out, _buffer)),
    "qz_channel_pending_count": (_status, (_channel, _size_out)),
    "qz_channel_pending_get": (_status, (_channel, c_size_t, _u64_out, _buffer)),
    "qz_channel_mark_delivered": (_status, (_channel, c_uint64)),
    "qz_channel_drop_delivered": (_status, (_channel, _size_out)),
    "qz_channel_ingest": (_status, (_channel, _bytes_in, c_size_t, _buffer)),
    "qz_channel_publish_prekey": (_status, (_channel, _identity, c_uint64, _bundle_out)),
    "qz_channel_prune_prekeys": (_status, (_channel, c_uint64)),
    "qz_channel_prekey_count": (_status, (_channel, _size_out)),
    "qz_channel_snapshot": (_status, (_channel, _buffer)),
    "qz_channel_restore": (_status, (_bytes_in, _bytes_in, _bytes_in, c_uint64, _bytes_in, c_size_t, _channel_out)),

    "qz_media_encrypt": (_status, (_bytes_in, c_size_t, _bytes_in, c_size_t, c_uint64, _manifest_out, _buffer)),
    "qz_media_decrypt": (_status, (_manifest, _bytes_in, c_size_t, _buffer)),
    "qz_media_decrypt_chunks": (_status, (_manifest, POINTER(qz_chunk), c_size_t, _buffer)),
    "qz_manifest_free": (None, (_manifest,)),
    "qz_manifest_bytes": (_status, (_manifest, _buffer)),
    "qz_manifest_parse": (_status, (_bytes_in, c_size_t, _manifest_out)),
    "qz_manifest_info": (_status, (_manifest, _buffer, _u64_out, _u64_out)),

    "qz_store_open": (_status, (_bytes_in, _bytes_in, c_int, c_uint32, _store_out)),
    "qz_store_open_passphrase": (_status, (_bytes_in, _bytes_in, c_size_t, c_uint64, c_uint64, c_int, c_uint32,
                                           _store_out)),
    "qz_store_open_guarded": (_status, (_bytes_in, _bytes_in, c_int, c_uint32, c_uint64, _store_out)),
    "qz_store_open_passphrase_guarded": (_status, (_bytes_in, _bytes_in, c_size_t, c_uint64, c_uint64, c_int, c_uint32,
                                                   c_uint64, _store_out)),
    "qz_store_generation": (_status, (_store, _u64_out)),
    "qz_store_close": (None, (_store,)),
    "qz_store_identity_public_key": (_status, (_store, _bytes_out)),
    "qz_store_channel_count": (_status, (_store, _size_out)),
    "qz_store_channel_name": (_status, (_store, c_size_t, _buffer)),
    "qz_store_create_channel": (_status, (_store, *_name, _bytes_in, _bytes_in, _bytes_in)),
    "qz_store_import_channel": (_status, (_store, *_name, _bytes_in, _bytes_in, _bytes_in, c_uint64, _bytes_in,
                                          c_size_t)),
    "qz_store_export_channel": (_status, (_store, *_name, _buffer)),
    "qz_store_queue": (_status, (_store, *_name, _bytes_in, c_size_t, _bundle, _u64_out, _buffer)),
    "qz_store_queue_batch": (_status, (_store, *_name, POINTER(c_char_p), POINTER(c_size_t), c_size_t,
                                       POINTER(_status), _u64_out, _buffer)),
    "qz_store_pending_count": (_status, (_store, *_name, _size_out)),
    "qz_store_pending_get": (_status, (_store, *_name, c_size_t, _u64_out, _buffer)),
    "qz_store_mark_delivered": (_status, (_store, *_name, c_uint64)),
    "qz_store_drop_delivered": (_status, (_store, *_name, _size_out)),
    "qz_store_ingest": (_status, (_store, *_name, _bytes_in, c_size_t, _u64_out, _buffer)),
    "qz_store_ingest_batch": (_status, (_store, *_name, POINTER(c_char_p), POINTER(c_size_t), c_size_t,
                                        POINTER(_status), _u64_out, _buffer)),
    "qz_store_inbox_count": (_status, (_store, *_name, _size_out)),
    "qz_store_inbox_get": (_status, (_store, *_name, c_size_t, _u64_out, _buffer)),
    "qz_store_ack": (_status, (_store, *_name, c_uint64)),
    "qz_store_apply": (_status, (_store, POINTER(qz_store_op), c_size_t, POINTER(_status), _u64_out, _buffer)),
    "qz_store_publish_prekey": (_status, (_store, *_name, c_uint64, _bundle_out)),
    "qz_store_prune_prekeys": (_status, (_store, *_name, c_uint64, _size_out)),

    "qz_group_create": (_status, (_bytes_in, _bytes_in, c_uint32, _group_out)),
    "qz_group_free": (None, (_group,)),
    "qz_group_info": (_status, (_group, _u32_out, _u64_out)),
    "qz_group_distribution": (_status, (_group, _buffer)),
    "qz_group_add": (_status, (_group, _bytes_in, c_size_t, _bytes_in, _int_out)),
    "qz_group_encrypt": (_status, (_group, _bytes_in, c_size_t, _buffer)),
    "qz_group_decrypt": (_status, (_group, _bytes_in, c_size_t, _bytes_out, _u32_out, _u64_out, _buffer)),
    "qz_group_rotate": (_status, (_group, _buffer)),
    "qz_group_remove": (_status, (_group, _bytes_in, _buffer)),
    "qz_group_snapshot": (_status, (_group, _buffer)),
    "qz_group_restore": (_status, (_bytes_in, c_size_t, _group_out)),

    "qz_store_create_group": (_status, (_store, *_name, _bytes_in, _bytes_in, c_uint32)),
    "qz_store_group_count": (_status, (_store, _size_out)),
    "qz_store_group_name": (_status, (_store, c_size_t, _buffer)),
    "qz_store_group_info": (_status, (_store, *_name, _u32_out, _u64_out)),
    "qz_store_group_encrypt": (_status, (_store, *_name, _bytes_in, c_size_t, _buffer)),
    "qz_store_group_decrypt": (_status, (_store, *_name, _bytes_in, c_size_t, _u64_out, _bytes_out, _u32_out, _u64_out,
                                         _buffer, POINTER(_status))),
    "qz_store_add_group_record": (_status, (_store, *_name, *_name, _bytes_in, c_size_t, _int_out, _size_out)),
    "qz_store_distribute": (_status, (_store, *_name, *_names, _u64_out, _buffer)),
    "qz_store_rotate_group": (_status, (_store, *_name, *_names, _u64_out, _buffer, _buffer)),
    "qz_store_remove_member": (_status, (_store, *_name, _bytes_in, *_names, _u64_out, _buffer, _buffer)),
    "qz_store_group_inbox_count": (_status, (_store, *_name, _size_out)),
    "qz_store_group_inbox_get": (_status, (_store, *_name, c_size_t, _u64_out, _bytes_out, _u32_out, _u64_out,
                                           _buffer)),
    "qz_store_group_ack": (_status, (_store, *_name, c_uint64)),
    "qz_store_group_held_count": (_status, (_store, *_name, _size_out)),

    "qz_safety_number": (_status, (_bytes_in, _bytes_in, _bytes_in, _bytes_in, _bytes_out)),
    "qz_safety_scannable": (_status, (_bytes_in, _bytes_in, _bytes_in, _bytes_in, _bytes_out)),
    "qz_safety_compare_scanned": (_status, (_bytes_in, c_size_t, _bytes_in, c_size_t, _int_out)),
}


class Library:
    """The declared functions of one loaded libquenzel.so.0, each with its
    argtypes and restype set, and the constants and status values, as
    attributes (``lib.qz_channel_ingest``, ``lib.QZ_OK``)."""

    def __init__(self, cdll: ctypes.CDLL) -> None:
        for name, (restype, argtypes) in FUNCTIONS.items():
            try:
                fn = getattr(cdll, name)
            except AttributeError:
                raise ImportError(f"quenzel: the library {cdll._name} has no {name}: it is older than this "
                                  f"package; install the wheel, which carries its own copy") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        for name, value in {**CONSTANTS, **STATUSES}.items():
            setattr(self, name, value)


def _open() -> ctypes.CDLL:
    """Opens the library: the file QUENZEL_LIB names, else the copy beside
    this package (the wheel's, or the build's staged one), else the
    system's library search. A failure says where it looked and what to do."""
    explicit = os.environ.get("QUENZEL_LIB")
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise ImportError(f"quenzel: cannot load the library QUENZEL_LIB names ({explicit}): {e}") from None
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    if os.path.exists(beside):
        try:
            return ctypes.CDLL(beside)
        except OSError as e:
            raise ImportError(
                f"quenzel: cannot load the package's copy of the library ({beside}): {e}. It needs libsodium, "
                f"libcrypto (OpenSSL 3), SQLite and libstdc++ (Debian: libsodium23 libssl3 libsqlite3-0).") from None
    try:
        return ctypes.CDLL(SONAME)
    except OSError as e:
        raise ImportError(
            f"quenzel: cannot load {SONAME}: not beside the package ({beside}) and not found by the system's "
            f"library search ({e}). Install the wheel, which carries the library (scripts/install.sh PREFIX puts it "
            f"in PREFIX/share/quenzel/python/), or set QUENZEL_LIB=/path/to/{SONAME}.") from None


lib = Library(_open())
