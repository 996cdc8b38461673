"""The Python package over the C interface: main paths and refusals, a
two-party exchange with a prekey mix, snapshot and restore, media, and a
failure inside the library surfacing as an exception."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import quenzel as q

ROOT = bytes(range(0x10, 0x30))
ALICE = bytes(range(0x40, 0x60))
BOB = bytes(range(0x70, 0x90))
SEED = bytes(range(0xA0, 0xC0))
NOW, LATER = 1_700_000_000, 1_700_003_600


@pytest.fixture
def pair():
    with q.Channel(ROOT, ALICE, BOB) as alice, q.Channel(ROOT, BOB, ALICE) as bob:
        yield alice, bob


def envelope(channel, seq):
    return dict(channel.pending())[seq]


def queue(channel, content, bundle=None):
    """The seq of a newly queued envelope (found again with `envelope`)."""
    return channel.queue_envelope(content, bundle)[0]


def test_identity_sign_verify():
    with q.Identity.from_seed(SEED) as ident, q.Identity.from_seed(SEED) as same, q.Identity() as other:
        assert ident.public_key == same.public_key != other.public_key
        sig = ident.sign(b"words")
        assert sig == same.sign(b"words") and len(sig) == 64
        q.verify(ident.public_key, b"words", sig)
        for pk, msg, s in [(other.public_key, b"words", sig), (ident.public_key, b"word", sig),
                           (ident.public_key, b"words", sig[:-1] + bytes([sig[-1] ^ 1]))]:
            with pytest.raises(q.BadSignatureError, match=r"^BadSignature(: |$)"):
                q.verify(pk, msg, s)


def test_exchange_with_prekey_mix(pair):
    alice, bob = pair
    with q.Identity.from_seed(SEED) as bob_identity:
        published = bob.publish_prekey(bob_identity, LATER)
        bundle = q.Bundle(bytes(published))
        assert len(bytes(bundle)) == q.BUNDLE_LEN and bundle.id == published.id and bundle.expiry == LATER
        bundle.verify(bob_identity.public_key, NOW)
        with pytest.raises(q.InvalidBundleError):
            bundle.verify(bob_identity.public_key, LATER)  # expired at its expiry
        with pytest.raises(q.InvalidBundleError):
            bundle.verify(ALICE, NOW)

    s0 = queue(alice, b"zero")
    s1 = queue(alice, b"one, mixed", bundle)
    s2 = queue(alice, b"two")
    assert (s0, s1, s2) == (0, 1, 2)
    assert bob.ingest(envelope(alice, s0)) == b"zero"
    with pytest.raises(q.ChainDecryptError, match=r"^Chain\(Decrypt\)(: |$)"):
        bob.ingest(envelope(alice, s2))  # needs the mixed one first
    assert bob.ingest(envelope(alice, s1)) == b"one, mixed"
    assert bob.prekey_count() == 0
    with pytest.raises(q.UnknownPrekeyError, match=r"^UnknownPrekey(: |$)"):
        bob.ingest(envelope(alice, s1))
    assert bob.ingest(envelope(alice, s2)) == b"two"
    with pytest.raises(q.ChainReplayError, match=r"^Chain\(Replay\)(: |$)") as e:
        bob.ingest(envelope(alice, s0))
    assert isinstance(e.value, q.ChainError) and e.value.status == 4

    back = queue(bob, b"back")
    assert alice.ingest(envelope(bob, back)) == b"back"

    alice.mark_delivered(s1)
    with pytest.raises(q.NotPendingError):
        alice.mark_delivered(s1)
    assert [s for s, _ in alice.pending()] == [s0, s2] and alice.pending_count() == 2
    assert alice.drop_delivered() == 1


@pytest.mark.parametrize("mangle", [lambda e: e[:-1] + bytes([e[-1] ^ 1]), lambda e: e[:7], lambda e: b"",
                                    lambda e: bytes(q.MAX_ENVELOPE + 1)])
def test_ingest_refuses_malformed(pair, mangle):
    alice, bob = pair
    env = envelope(alice, queue(alice, b"content"))
    with pytest.raises(q.MalformedError, match=r"^Malformed(: |$)"):
        bob.ingest(mangle(env))
    assert bob.ingest(env) == b"content"  # the refusal changed nothing


def test_queue_and_prekey_limits(pair):
    alice, bob = pair
    longest = 255 * 256 - 30  # largest content whose envelope fits
    with pytest.raises(q.TooLargeError, match=r"^TooLarge(: |$)"):
        queue(alice, bytes(longest + 1))
    assert bob.ingest(envelope(alice, queue(alice, bytes(longest)))) == bytes(longest)
    for _ in range(q.MAX_OUTBOX - 1):
        queue(alice, b"")
    with pytest.raises(q.OutboxFullError):
        queue(alice, b"")
    alice.mark_delivered(0)
    alice.drop_delivered()
    queue(alice, b"")

    with q.Identity.from_seed(SEED) as ident:
        for i in range(q.MAX_PREKEYS):
            bob.publish_prekey(ident, NOW if i == 0 else LATER).close()
        with pytest.raises(q.PrekeyStoreFullError):
            bob.publish_prekey(ident, LATER)
        bob.prune_prekeys(NOW)
        assert bob.prekey_count() == q.MAX_PREKEYS - 1


def test_snapshot_and_restore(pair):
    alice, bob = pair
    with q.Identity.from_seed(SEED) as ident:
        bob.publish_prekey(ident, LATER)
    e0 = envelope(alice, queue(alice, b"first"))
    e1 = envelope(alice, queue(alice, b"second"))
    assert bob.ingest(e1) == b"second"

    snap = bob.snapshot()
    with q.Channel.restore(ROOT, BOB, ALICE, NOW, snap) as bob2:
        assert bob2.prekey_count() == 1
        with pytest.raises(q.ChainReplayError):
            bob2.ingest(e0)  # in flight at the save: its skipped key is not kept
    with q.Channel.restore(ROOT, BOB, ALICE, LATER, snap) as bob_late:
        assert bob_late.prekey_count() == 0
    for bad in (snap[:-1], snap + b"\0", b""):
        with pytest.raises(q.MalformedError):
            q.Channel.restore(ROOT, BOB, ALICE, NOW, bad)

    with q.Channel.restore(ROOT, ALICE, BOB, NOW, alice.snapshot()) as alice2:
        assert alice2.pending() == alice.pending()
        assert bob.ingest(envelope(alice2, queue(alice2, b"third"))) == b"third"


def test_media_round_trip_and_refusals():
    plain = os.urandom(2 * q.MEDIA_CHUNK_SIZE + 1000)
    manifest, chunks = q.encrypt_media(plain, "image/png", 42)
    assert len(chunks) == 3 and all(len(c) == q.MEDIA_SEALED_CHUNK_SIZE for c in chunks)
    wire = bytes(manifest)
    with q.Manifest(wire) as far:
        assert (far.mime, far.size, far.expiry) == ("image/png", len(plain), 42)
        assert q.decrypt_media(far, chunks) == plain
        flipped = chunks[1][:5] + bytes([chunks[1][5] ^ 1]) + chunks[1][6:]
        for bad in ([chunks[0], flipped, chunks[2]], chunks[:2], chunks[:2] + [chunks[2][:-1]], []):
            with pytest.raises(q.CorruptError, match=r"^Corrupt(: |$)"):
                q.decrypt_media(far, bad)
    for bad in (wire[:-1], wire + b"\0"):
        with pytest.raises(q.MalformedError):
            q.Manifest(bad)

    empty, empty_chunks = q.encrypt_media(b"", "a" * q.MEDIA_MAX_MIME)
    assert len(empty_chunks) == 1 and q.decrypt_media(empty, empty_chunks) == b""
    with pytest.raises(q.TooLargeError):
        q.encrypt_media(b"", "a" * (q.MEDIA_MAX_MIME + 1))
    with pytest.raises(q.InvalidMimeError, match=r"^InvalidMime(: |$)"):
        q.encrypt_media(b"", "\udcff")  # the byte FF, carried by surrogateescape


def test_closed_handles_and_bad_arguments():
    ch = q.Channel(ROOT, ALICE, BOB)
    ch.close()
    ch.close()
    with pytest.raises(ValueError, match="closed"):
        queue(ch, b"x")
    with pytest.raises(ValueError):
        q.Channel(ROOT[:31], ALICE, BOB)
    # The C layer's own check, reached through the low layer.
    with pytest.raises(q.InvalidArgumentError, match=r"^InvalidArgument(: |$)"):
        q._check(q.lib.qz_channel_ingest(None, b"", 0, q._ffi.qz_buffer()))


def test_handles_are_freed_on_close_and_on_collection():
    freed = []

    class Counted(q.Channel):
        _free = lambda ptr: (freed.append(ptr), q.lib.qz_channel_free(ptr))

    with Counted(ROOT, ALICE, BOB):
        assert freed == []
    assert len(freed) == 1
    Counted(ROOT, ALICE, BOB)
    gc.collect()
    assert len(freed) == 2


def test_quenzel_lib_names_the_library_to_load():
    env = dict(os.environ, QUENZEL_LIB="/nonexistent/libquenzel.so.0")
    r = subprocess.run([sys.executable, "-c", "import quenzel"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "/nonexistent/libquenzel.so.0" in r.stderr


def test_status_texts_are_fixed():
    last = max(q._ffi.STATUSES.values())
    texts = {q.lib.qz_status_text(s).decode() for s in range(0, last + 1)}
    assert {"Malformed", "UnknownPrekey", "Chain(Replay)", "TooLarge", "Corrupt", "InvalidMime", "Fault",
            "OutOfMemory", "WrongKey", "NotAStore", "NotFound"} <= texts and "Unknown" not in texts
    assert q.lib.qz_status_text(last + 1) == b"Unknown"
    for beyond in (last + 1, -1, 1 << 31, -(1 << 31) - 1, 1 << 64):  # past C's int too: no ctypes error
        assert q.QuenzelError(beyond).name == "Unknown" == str(q.QuenzelError(beyond))
    assert q.version() == "%d.%d.%d" % (q.lib.QZ_VERSION_MAJOR, q.lib.QZ_VERSION_MINOR, q.lib.QZ_VERSION_PATCH)


def test_allocation_failure_inside_the_library_raises():
    # A child process caps its address space just above what it uses, then
    # asks for a 64 MiB media item: the library's allocation fails inside
    # C++ and must come back as OutOfMemoryError, with the process alive.
    child = textwrap.dedent("""
        import resource, quenzel as q
        plain = bytes(q.MEDIA_MAX_SIZE)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
        try:
            q.encrypt_media(plain)
        except q.OutOfMemoryError as e:
            print("raised", e)
        print("alive")
    """)
    r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "raised OutOfMemory: encrypt_media\nalive\n"


# ---- Stores -----------------------------------------------------------------

ALICE_KEY, BOB_KEY = bytes(range(0x21, 0x41)), bytes(range(0x51, 0x71))


@pytest.fixture
def store_paths(tmp_path):
    return tmp_path / "alice.qz", tmp_path / "bob.qz"


def test_store_exchange_reopen_and_inbox(store_paths):
    a_path, b_path = store_paths
    with q.Store(a_path, key=ALICE_KEY) as alice, q.Store.open(b_path, BOB_KEY) as bob:
        alice.create_channel("bob", ROOT, ALICE, BOB)
        bob.create_channel("alice", ROOT, BOB, ALICE)
        with pytest.raises(q.ChannelExistsError, match=r"^ChannelExists(: |$)"):
            bob.create_channel("alice", ROOT, BOB, ALICE)
        assert alice.channels() == ["bob"]

        with bob.publish_prekey("alice", LATER) as bundle:
            bundle.verify(bob.identity_public_key, NOW)
            s0, e0 = alice.queue("bob", b"zero, mixed", bundle)
        s1, e1 = alice.queue("bob", b"one")
        assert (s0, s1) == (0, 1) and alice.pending("bob") == [(0, e0), (1, e1)]

        i0, c0 = bob.ingest("alice", e0)
        assert c0 == b"zero, mixed" and bob.inbox("alice") == [(i0, c0)]
        with pytest.raises(q.UnknownPrekeyError):  # its prekey is spent
            bob.ingest("alice", e0)
        i1, _ = bob.ingest("alice", e1)
        with pytest.raises(q.ChainReplayError, match=r"^Chain\(Replay\)(: |$)"):
            bob.ingest("alice", e1)
        bob.ack("alice", i0)
        with pytest.raises(q.NotFoundError):
            bob.ack("alice", i0)

        alice.mark_delivered("bob", s0)
        with pytest.raises(q.NotFoundError):
            alice.mark_delivered("bob", s0)
        assert alice.drop_delivered("bob") == 1 and alice.pending("bob") == [(1, e1)]
        s2, e2 = alice.queue("bob", b"two")
        with pytest.raises(q.BusyError):
            q.Store(b_path, key=BOB_KEY, busy_timeout_ms=0)

    # Reopened: the unacknowledged item is still there, the replay still
    # refused, and the sequence continues.
    with pytest.raises(q.WrongKeyError, match=r"^WrongKey(: |$)"):
        q.Store(b_path, key=ALICE_KEY)
    with q.Store(a_path, key=ALICE_KEY) as alice, q.Store(b_path, key=BOB_KEY) as bob:
        assert bob.inbox("alice") == [(i1, b"one")]
        with pytest.raises(q.ChainReplayError):
            bob.ingest("alice", e1)
        assert bob.ingest("alice", e2)[1] == b"two"
        s3, e3 = alice.queue("bob", b"three")
        assert s3 == s2 + 1
        s4, e4 = alice.queue("bob", b"four")
        got = bob.ingest_batch("alice", [e4, e1, e3])
        assert [c for _, c in (got[0], got[2])] == [b"four", b"three"]
        assert isinstance(got[1], q.ChainReplayError) and str(got[1]) == "Chain(Replay): Store.ingest_batch channel 'alice' envelope 1"
        assert [c for _, c in bob.inbox("alice")] == [b"one", b"two", b"four", b"three"]
        with pytest.raises(q.NoChannelError):
            alice.queue("carol", b"x")


def test_store_batches(store_paths):
    a_path, b_path = store_paths
    with q.Store(a_path, key=ALICE_KEY) as alice, q.Store(b_path, key=BOB_KEY) as bob:
        alice.create_channel("bob", ROOT, ALICE, BOB)
        bob.create_channel("alice", ROOT, BOB, ALICE)
        bob.create_channel("carol", ROOT, BOB, bytes(range(0xD0, 0xF0)))

        # queue_batch: the refused content takes no seq; one commit.
        before = alice.generation
        got = alice.queue_batch("bob", [b"first", bytearray(q.MAX_ENVELOPE), memoryview(b"second")])
        assert alice.generation == before + 1
        assert isinstance(got[1], q.RefusedError) and str(got[1]) == "Refused: Store.queue_batch channel 'bob' content 1"
        (s0, e0), (s1, e1) = got[0], got[2]
        assert (s0, s1) == (0, 1) and alice.pending("bob") == [(0, e0), (1, e1)]
        assert alice.queue_batch("bob", []) == []
        with pytest.raises(q.NoChannelError, match=r"^NoChannel: Store.queue_batch channel 'nobody'$"):
            alice.queue_batch("nobody", [b"x"])

        # apply: results in order, refusals among them, one commit.
        i1, _ = bob.ingest("alice", e1)
        reply, _ = bob.queue("alice", b"reply")
        before = bob.generation
        ops = [q.StoreOp.ingest("alice", e0), q.StoreOp.queue(b"carol", b"to carol"), q.StoreOp.ack("alice", i1),
               q.StoreOp.ack("alice", i1), q.StoreOp.queue("nobody", b"x"), q.StoreOp.ingest("alice", e0),
               q.StoreOp.mark_delivered("alice", reply), q.StoreOp.drop_delivered("alice")]
        got = bob.apply(iter(ops))
        assert bob.generation == before + 1
        (i0, c0), (carol_seq, carol_env) = got[0], got[1]
        assert c0 == b"first" and carol_seq == 0 and got[2] is None and got[6:] == [None, 1]
        refusals = [(type(e), str(e)) for e in (got[3], got[4], got[5])]
        assert refusals == [(q.NotFoundError, "NotFound: Store.apply op 3 channel 'alice' id %d" % i1),
                            (q.NoChannelError, "NoChannel: Store.apply op 4 channel 'nobody'"),
                            (q.ChainReplayError, "Chain(Replay): Store.apply op 5 channel 'alice'")]
        assert bob.inbox("alice") == [(i0, b"first")] and bob.pending("carol") == [(0, carol_env)]
        assert bob.pending("alice") == [] and bob.apply([]) == []


def test_store_channels_export_import_and_refusals(tmp_path):
    with q.Store(tmp_path / "s.qz", key=ALICE_KEY) as s:
        s.create_channel(b"b", ROOT, ALICE, BOB)
        with pytest.raises(q.BadInputError):
            s.create_channel("x" * (q.STORE_MAX_NAME + 1), ROOT, ALICE, BOB)
        s.queue("b", b"x")
        snap = s.export_channel("b")
        with pytest.raises(q.BadInputError):
            s.import_channel("a", ROOT, ALICE, BOB, NOW, snap[:-1])
        s.import_channel("a", ROOT, ALICE, BOB, NOW, snap)
        assert s.queue("a", b"y")[0] == 1 and s.channels() == ["a", "b"]

        s.publish_prekey("b", NOW).close()
        s.publish_prekey("b", LATER).close()
        assert s.prune_prekeys("b", NOW) == 1

    text = tmp_path / "text"
    text.write_bytes(b"x" * 4096)
    with pytest.raises(q.NotAStoreError):
        q.Store(text, key=ALICE_KEY)
    with pytest.raises(ValueError):
        q.Store(tmp_path / "t.qz", key=ALICE_KEY[:31])


def test_store_passphrase(tmp_path):
    path = tmp_path / "p.qz"
    with q.Store.open_passphrase(path, "words", opslimit=1, memlimit=8192) as s:
        s.create_channel("c", ROOT, ALICE, BOB)
    with pytest.raises(q.WrongKeyError):
        q.Store.open_passphrase(path, "word")
    with q.Store.open_passphrase(path, b"words") as s:
        assert s.channels() == ["c"]


def test_store_rollback_guard(tmp_path):
    path, old = tmp_path / "g.qz", tmp_path / "old.qz"
    with q.Store(path, key=ALICE_KEY) as s:
        s.create_channel("bob", ROOT, ALICE, BOB)
        s.queue("bob", b"first")
        seen_old = s.generation
    assert not os.path.exists(f"{path}-wal")  # the last close folds the log into the file
    old.write_bytes(path.read_bytes())
    with q.Store(path, key=ALICE_KEY, min_generation=seen_old) as s:
        assert s.generation == seen_old
        s.queue("bob", b"second")
        seen = s.generation
    assert seen > seen_old
    path.write_bytes(old.read_bytes())  # an older copy replaces the file
    with q.Store(path, key=ALICE_KEY) as s:  # without the guard nothing can tell
        assert s.generation == seen_old
    with pytest.raises(q.RolledBackError, match="RolledBack"):
        q.Store(path, key=ALICE_KEY, min_generation=seen)
    with pytest.raises(ValueError, match="min_generation"):
        q.Store(path, key=ALICE_KEY, min_generation=-1)
