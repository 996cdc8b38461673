"""The package's rules, each as a table: handles refuse copying and
pickling, argument types and ranges, exception messages, repr, equality of
byte forms, deprecated forms, a short last media chunk, and a docstring on
every public callable."""

import copy
import ctypes
import ctypes.util
import hashlib
import hmac
import inspect
import pickle
import struct
import warnings

import pytest

import quenzel as q

ROOT = bytes(range(0x10, 0x30))
ALICE = bytes(range(0x40, 0x60))
BOB = bytes(range(0x70, 0x90))
SEED = bytes(range(0xA0, 0xC0))
KEY = bytes(range(0x21, 0x41))
LATER = 1_700_003_600


def make_channel(_tmp):
    return q.Channel(ROOT, ALICE, BOB)


def make_identity(_tmp):
    return q.Identity.from_seed(SEED)


def make_store(tmp):
    return q.Store(tmp / "s.qz", key=KEY)


def make_bundle(_tmp):
    with q.Channel(ROOT, BOB, ALICE) as ch, q.Identity.from_seed(SEED) as ident:
        return ch.publish_prekey(ident, LATER)


def make_manifest(_tmp):
    return q.encrypt_media(b"picture", "image/png", 7)[0]


def make_group(_tmp):
    return q.Group(ROOT, ALICE)


HANDLES = [make_channel, make_identity, make_store, make_bundle, make_manifest, make_group]
BYTE_FORMS = [make_bundle, make_manifest]


@pytest.mark.parametrize("make", HANDLES, ids=lambda f: f.__name__[5:])
def test_handles_refuse_pickling_and_shared_copies(make, tmp_path):
    obj = make(tmp_path)
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(obj)
    if make in BYTE_FORMS:
        for dup in (copy.copy(obj), copy.deepcopy(obj)):
            assert dup == obj and dup is not obj
            dup.close()  # its own C object: the original stays usable
            assert bytes(obj) and obj.closed is False
    else:
        for fn in (copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match="cannot be copied"):
                fn(obj)
    obj.close()


def test_byte_forms_compare_and_hash_by_bytes():
    m, _ = q.encrypt_media(b"x", "a/b")
    other, _ = q.encrypt_media(b"x", "a/b")  # a fresh key: different bytes
    wire = bytes(m)
    cases = [(q.Manifest(wire), q.Manifest(wire), True), (m, q.Manifest(wire), True), (m, other, False)]
    for a, b, equal in cases:
        assert (a == b) is equal and (a != b) is (not equal)
        if equal:
            assert hash(a) == hash(b)
    assert len({q.Manifest(wire), q.Manifest(wire), other}) == 2
    assert (m == wire) is False  # a manifest is not its bytes


@pytest.mark.parametrize("make, shows", [
    (make_channel, r"^<Channel pending=0 prekeys=0>$"),
    (make_identity, r"^<Identity public_key=[0-9a-f]{16}\.\.\.>$"),
    (make_bundle, r"^<Bundle id=[0-9a-f]{32} expiry=1700003600>$"),
    (make_manifest, r"^<Manifest mime='image/png' size=7 expiry=7>$"),
    (make_store, r"^<Store path='.*s\.qz' open>$"),
    (make_group, r"^<Group epoch=0 next_index=0>$"),
], ids=lambda v: getattr(v, "__name__", "")[5:])
def test_repr_shows_no_secret(make, shows, tmp_path):
    obj = make(tmp_path)
    text = repr(obj)
    assert __import__("re").match(shows, text), text
    if isinstance(obj, q.Manifest):
        key = bytes(obj)[16:48]
        assert key.hex() not in text and key.hex()[:8] not in text
    obj.close()
    assert "closed" in repr(obj)


def test_store_op_repr_shows_no_content():
    secret = b"the secret content"
    cases = [(q.StoreOp.queue("bob", secret), "<StoreOp queue channel='bob' content=18 bytes>"),
             (q.StoreOp.ingest(b"bob", bytearray(secret)), "<StoreOp ingest channel=b'bob' envelope=18 bytes>"),
             (q.StoreOp.ack("bob", 3), "<StoreOp ack channel='bob' item_id=3>")]
    for op, text in cases:
        assert repr(op) == text and secret.decode() not in repr(op)
    with pytest.raises(AttributeError, match="immutable"):
        cases[0][0].data = b"other"


def test_bytes_like_arguments_are_accepted():
    for form in (bytes, bytearray, memoryview):
        with q.Channel(form(ROOT), form(ALICE), form(BOB)) as a, q.Channel(ROOT, BOB, ALICE) as b:
            seq, env = a.queue_envelope(form(b"content"))
            assert b.ingest(form(env)) == b"content"
            m, chunks = q.encrypt_media(form(b"media"), "t/t")
            assert q.decrypt_media(m, [form(c) for c in chunks]) == b"media"
            assert q.Manifest(form(bytes(m))) == m


@pytest.mark.parametrize("call, exc, words", [
    (lambda: q.Channel("root" * 8, ALICE, BOB), TypeError, "root must be bytes, bytearray or memoryview, not str"),
    (lambda: q.Channel(ROOT, ALICE[:31], BOB), ValueError, "local_id must be 32 bytes, not 31"),
    (lambda: q.Channel(ROOT, ALICE, BOB).queue_envelope("text"), TypeError, "content must be bytes"),
    (lambda: q.Channel(ROOT, ALICE, BOB).queue_envelope(b"", bundle=b"x"), TypeError, "bundle must be Bundle"),
    (lambda: q.Channel(ROOT, ALICE, BOB).ingest(7), TypeError, "envelope must be bytes"),
    (lambda: q.Channel(ROOT, ALICE, BOB).mark_delivered(-1), ValueError, "seq must be between 0 and"),
    (lambda: q.Channel(ROOT, ALICE, BOB).mark_delivered(1 << 64), ValueError, "seq must be between 0 and"),
    (lambda: q.Channel(ROOT, ALICE, BOB).mark_delivered("0"), TypeError, "seq must be int, not str"),
    (lambda: q.Channel(ROOT, ALICE, BOB).prune_prekeys(True), TypeError, "now must be int, not bool"),
    (lambda: q.encrypt_media(b"", mime=b"image/png"), TypeError, "mime must be str, not bytes"),
    (lambda: q.encrypt_media("text"), TypeError, "plaintext must be bytes"),
    (lambda: q.encrypt_media(b"", expiry=-1), ValueError, "expiry must be between 0 and"),
    (lambda: q.decrypt_media(b"manifest", []), TypeError, "manifest must be Manifest"),
    (lambda: q.Identity.from_seed(SEED[:-1]), ValueError, "seed must be 32 bytes, not 31"),
    (lambda: q.verify(ALICE, "message", bytes(64)), TypeError, "message must be bytes"),
    (lambda: q.Store(3.5, key=KEY), TypeError, "path must be str, bytes or os.PathLike"),
    (lambda: q.Store("x.qz"), TypeError, "exactly one of key"),
    (lambda: q.Store("x.qz", key=KEY, passphrase="p"), TypeError, "exactly one of key"),
    (lambda: q.Store("x.qz", passphrase=3), TypeError, "passphrase must be str, bytes"),
    (lambda: q.Store("x.qz", key=KEY, busy_timeout_ms=1 << 31), ValueError, "busy_timeout_ms must be between"),
    (lambda: q.Store("x.qz", key=KEY).queue_batch("c", [b"x", "text"]), TypeError, "contents[1] must be bytes"),
    (lambda: q.Store("x.qz", key=KEY).apply([q.StoreOp.ack("c", 1), ("ack", "c", 1)]), TypeError,
     "ops[1] must be StoreOp, not tuple"),
    (lambda: q.Store("x.qz", key=KEY).apply(q.StoreOp.drop_delivered("c")), TypeError,
     "ops must be an iterable of StoreOp, not one StoreOp"),
    (lambda: q.StoreOp.queue(7, b"x"), TypeError, "channel must be str, bytes, bytearray or memoryview, not int"),
    (lambda: q.StoreOp.ingest("c", "envelope"), TypeError, "envelope must be bytes"),
    (lambda: q.StoreOp.mark_delivered("c", -1), ValueError, "seq must be between 0 and"),
    (lambda: q.StoreOp.ack("c", 1 << 64), ValueError, "item_id must be between 0 and"),
    (lambda: q.StoreOp("send", "c"), ValueError, "kind must be one of 'queue', 'ingest'"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_wrong_types_and_ranges(call, exc, words, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc, match=__import__("re").escape(words)):
        call()


@pytest.mark.parametrize("path", ["a\0b.qz", b"a\0b.qz"])
def test_nul_in_store_path_is_refused(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        q.Store(path, key=KEY)
    assert list(tmp_path.iterdir()) == []  # not even the part before the NUL


def test_messages_carry_the_context(tmp_path):
    with q.Channel(ROOT, ALICE, BOB) as ch, q.Store(tmp_path / "s.qz", key=KEY) as s:
        s.create_channel("bob", ROOT, ALICE, BOB)
        cases = [
            (lambda: ch.mark_delivered(9), q.NotPendingError, "NotPending: Channel.mark_delivered seq 9"),
            (lambda: ch.ingest(b"short"), q.MalformedError, "Malformed: Channel.ingest"),
            (lambda: s.ack("bob", 4), q.NotFoundError, "NotFound: Store.ack channel 'bob' id 4"),
            (lambda: s.mark_delivered("bob", 3), q.NotFoundError, "NotFound: Store.mark_delivered channel 'bob' seq 3"),
            (lambda: s.queue("carol", b"x"), q.NoChannelError, "NoChannel: Store.queue channel 'carol'"),
            (lambda: q.Manifest(b"x"), q.MalformedError, "Malformed: Manifest parse"),
        ]
        for call, cls, text in cases:
            with pytest.raises(cls) as e:
                call()
            assert str(e.value) == text
            assert e.value.name == text.split(":")[0] and e.value.context == text.split(": ", 1)[1]


ERROR_CLASSES = [c for c in vars(q).values() if isinstance(c, type) and issubclass(c, q.QuenzelError)]


@pytest.mark.parametrize("cls", ERROR_CLASSES, ids=lambda c: c.__name__)
def test_every_exception_builds_from_a_message_alone(cls):
    e = cls("made up for a test")
    assert str(e) == "made up for a test" and isinstance(e, q.QuenzelError)
    assert e.status == cls.status
    with pytest.raises(cls):
        raise e


def test_status_classes_keep_their_codes():
    for status, cls in q._ERRORS.items():
        assert cls.status == status and cls(status).status == status


def test_deprecated_forms_warn_and_still_work(tmp_path):
    with q.Channel(ROOT, ALICE, BOB) as ch:
        with pytest.warns(DeprecationWarning, match="queue_envelope"):
            seq = ch.queue(b"old")
        assert seq == 0 and ch.pending()[0][0] == 0
    with pytest.warns(DeprecationWarning, match="key="):
        s = q.Store(tmp_path / "d.qz", KEY)
    with s:
        assert s.channels() == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        q.Store(tmp_path / "d.qz", key=KEY).close()
        q.Store.open(tmp_path / "d.qz", KEY).close()


# ---- A media set whose last chunk is short ---------------------------------

def _sodium():
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    lib = ctypes.CDLL(name)
    assert lib.sodium_init() >= 0
    return lib


def seal_chunk(sodium, key, media_id, index, count, plain):
    """Chunk `index` of `count`, sealed as the media format defines it."""
    nonce = hmac.new(key, b"quenzel/v1/media/chunk-nonce" + media_id + struct.pack(">I", index),
                     hashlib.sha256).digest()[:12]
    aad = media_id + struct.pack(">II", index, count)
    out = ctypes.create_string_buffer(len(plain) + 16)
    out_len = ctypes.c_ulonglong()
    rc = sodium.crypto_aead_chacha20poly1305_ietf_encrypt(out, ctypes.byref(out_len), plain,
                                                          ctypes.c_ulonglong(len(plain)), aad,
                                                          ctypes.c_ulonglong(len(aad)), None, nonce, key)
    assert rc == 0
    return out.raw[:out_len.value]


def test_decrypt_media_takes_a_short_last_chunk():
    sodium = _sodium()
    key, media_id = bytes(range(0x31, 0x51)), bytes(range(0x61, 0x71))
    plain = bytes((i * 7 + 1) & 0xFF for i in range(q.MEDIA_CHUNK_SIZE + 100))
    chunks = [seal_chunk(sodium, key, media_id, 0, 2, plain[:q.MEDIA_CHUNK_SIZE]),
              seal_chunk(sodium, key, media_id, 1, 2, plain[q.MEDIA_CHUNK_SIZE:])]
    assert [len(c) for c in chunks] == [q.MEDIA_SEALED_CHUNK_SIZE, 116]
    digest = hashlib.sha256(b"".join(chunks)).digest()
    form = media_id + key + struct.pack(">QI", len(plain), 2) + digest + struct.pack(">Q", 0) + b"\0"
    with q.Manifest(form) as m:
        assert q.decrypt_media(m, chunks) == plain
        assert q.decrypt_media(m, iter(chunks)) == plain
        for bad in ([chunks[0], chunks[1][:-1]], [chunks[0]], [chunks[0], chunks[1], b""]):
            with pytest.raises(q.CorruptError):
                q.decrypt_media(m, bad)


# ---- Docstrings --------------------------------------------------------------

def public_callables():
    for name, obj in vars(q).items():
        if name.startswith("_") or not (inspect.isclass(obj) or inspect.isfunction(obj)):
            continue
        if getattr(obj, "__module__", "").split(".")[0] != "quenzel":
            continue
        yield name, obj
        if inspect.isclass(obj) and not issubclass(obj, q.QuenzelError):
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr not in ("__init__", "__enter__", "__exit__", "__bytes__"):
                    continue
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                if inspect.isfunction(member) or isinstance(member, property):
                    yield f"{name}.{attr}", member


def test_every_public_callable_has_a_docstring():
    names = dict(public_callables())
    assert {"Channel.queue_envelope", "Store.ingest", "decrypt_media", "Bundle.verify"} <= names.keys()
    missing = [n for n, obj in names.items()
               if not (obj.__doc__ or "").strip()
               and not (n.endswith(".__init__") and (inspect.getmodule(obj) and names[n.split(".")[0]].__doc__))]
    assert missing == []
