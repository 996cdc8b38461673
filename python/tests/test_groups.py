"""Groups and safety numbers from Python: the refusals of a group session as
exceptions, a three-member conversation kept in stores (with a message held
until its record comes), and safety numbers."""

import pytest

import quenzel as q

GROUP = bytes(range(0xC0, 0xE0))
ALICE = bytes(range(0x40, 0x60))
BOB = bytes(range(0x70, 0x90))
CAROL = bytes(range(0xD0, 0xF0))
KEY = bytes(range(0x21, 0x41))


@pytest.fixture
def members():
    with q.Group(GROUP, ALICE) as a, q.Group(GROUP, BOB) as b, q.Group(bytes(32), ALICE) as other:
        assert b.add(a.distribution(), ALICE) is True
        yield a, b, other


def flip_last(m):
    return m[:-1] + bytes([m[-1] ^ 1])


# (what, call on (alice, bob, other group), exception, its status text)
REFUSALS = [
    ("record cut short", lambda a, b, o: b.add(a.distribution()[:-1], ALICE), q.MalformedError, "Malformed"),
    ("record of another group", lambda a, b, o: b.add(o.distribution(), ALICE), q.WrongGroupError, "WrongGroup"),
    ("record on another's channel", lambda a, b, o: b.add(a.distribution(), CAROL), q.WrongSenderError, "WrongSender"),
    ("own record", lambda a, b, o: a.add(a.distribution(), ALICE), q.WrongSenderError, "WrongSender"),
    ("message before its record", lambda a, b, o: a.decrypt(b.encrypt(b"x")), q.UnknownSenderError, "UnknownSender"),
    ("message of a newer epoch", lambda a, b, o: (a.rotate(), b.decrypt(a.encrypt(b"x"))), q.UnknownEpochError,
     "UnknownEpoch"),
    ("message of another group", lambda a, b, o: b.decrypt(o.encrypt(b"x")), q.WrongGroupError, "WrongGroup"),
    ("signature changed", lambda a, b, o: b.decrypt(flip_last(a.encrypt(b"x"))), q.BadSignatureError, "BadSignature"),
    ("message twice", lambda a, b, o: [b.decrypt(m) for m in [a.encrypt(b"x")] * 2], q.ChainReplayError,
     "Chain(Replay)"),
    ("content too long", lambda a, b, o: a.encrypt(bytes(q.GROUP_MAX_CONTENT + 1)), q.TooLargeError, "TooLarge"),
    ("removing oneself", lambda a, b, o: a.remove(ALICE), q.WrongSenderError, "WrongSender"),
    ("snapshot cut short", lambda a, b, o: q.Group.restore(a.snapshot()[:-1]), q.MalformedError, "Malformed"),
]


@pytest.mark.parametrize("what, call, exc, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_group_refusals(members, what, call, exc, text):
    with pytest.raises(exc) as info:
        call(*members)
    assert str(info.value).startswith(f"{text}: Group.")
    if exc not in (q.MalformedError, q.BadSignatureError, q.ChainReplayError, q.TooLargeError):
        assert isinstance(info.value, q.GroupError)


def test_group_in_memory_round_trip(members):
    a, b, _ = members
    m = a.encrypt(b"to all")
    got = b.decrypt(m)
    assert got == q.GroupMessage(ALICE, 0, 0, b"to all")
    with q.Group.restore(b.snapshot()) as again:
        with pytest.raises(q.ChainReplayError):
            again.decrypt(m)
    assert a.next_index == 1 and a.epoch == 0
    assert len(a.rotate()) == q.GROUP_RECORD_LEN and a.epoch == 1


def deliver_records(src, channel, dst, back):
    for seq, env in src.pending(channel):
        item, record = dst.ingest(back, env)
        dst.add_group_record("team", back, record)
        dst.ack(back, item)
        src.mark_delivered(channel, seq)


def test_three_members_through_stores(tmp_path):
    ids = {"alice": ALICE, "bob": BOB, "carol": CAROL}
    roots = {frozenset(p): bytes([i]) * 32 for i, p in enumerate([("alice", "bob"), ("alice", "carol"),
                                                                    ("bob", "carol")])}
    stores = {n: q.Store(tmp_path / f"{n}.qz", key=KEY) for n in ids}
    try:
        for me, s in stores.items():
            for peer in ids:
                if peer != me:
                    s.create_channel(peer, roots[frozenset((me, peer))], ids[me], ids[peer])
            s.create_group("team", GROUP, ids[me])
        with pytest.raises(q.GroupExistsError, match="Store.create_group group 'team'"):
            stores["bob"].create_group("team", GROUP, BOB)

        # Alice writes before Bob has her record: Bob's store holds it.
        early = stores["alice"].group_encrypt("team", b"early")
        assert stores["bob"].group_decrypt("team", early) == q.Held("UnknownSender")
        assert stores["bob"].group_held("team") == 1
        for me, s in stores.items():
            s.distribute("team", [p for p in ids if p != me])
        for me in ids:
            for peer in ids:
                if peer != me:
                    deliver_records(stores[me], peer, stores[peer], me)
        # The early message was sealed before the record's index: dropped.
        assert stores["bob"].group_held("team") == 0

        m = stores["carol"].group_encrypt("team", b"hello from carol")
        for reader in ("alice", "bob"):
            got = stores[reader].group_decrypt("team", m)
            assert isinstance(got, q.GroupItem)
            assert (got.sender_id, got.content) == (CAROL, b"hello from carol")
        # Bob's inbox survives reopening, until acknowledged.
        stores["bob"].close()
        stores["bob"] = q.Store(tmp_path / "bob.qz", key=KEY)
        inbox = stores["bob"].group_inbox("team")
        assert [i.content for i in inbox] == [b"hello from carol"]
        stores["bob"].group_ack("team", inbox[0].id)
        with pytest.raises(q.NotFoundError, match=f"Store.group_ack group 'team' id {inbox[0].id}"):
            stores["bob"].group_ack("team", inbox[0].id)

        # Alice removes Carol and sends the new record to Bob in the same commit.
        change = stores["alice"].remove_member("team", CAROL, ["bob"])
        assert len(change.record) == q.GROUP_RECORD_LEN and len(change.queued) == 1
        deliver_records(stores["alice"], "bob", stores["bob"], "alice")
        after = stores["alice"].group_encrypt("team", b"without carol")
        assert stores["bob"].group_decrypt("team", after).content == b"without carol"
        assert stores["carol"].group_decrypt("team", after) == q.Held("UnknownEpoch")

        with pytest.raises(q.NoGroupError, match="Store.group_encrypt group 'nope'"):
            stores["alice"].group_encrypt("nope", b"x")
        with pytest.raises(q.NoChannelError):
            stores["alice"].distribute("team", ["bob", "dave"])
        with pytest.raises(TypeError, match="channels must be a list"):
            stores["alice"].distribute("team", "bob")
        assert stores["alice"].groups() == ["team"]
    finally:
        for s in stores.values():
            s.close()


def test_safety_numbers():
    ka, kb = bytes(range(1, 33)), bytes(range(2, 34))
    n = q.safety_number(ka, ALICE, kb, BOB)
    assert n == q.safety_number(kb, BOB, ka, ALICE)
    assert len(n) == 60 and n.isdigit() and isinstance(n, str)
    shown = q.display_safety_number(n)
    assert len(shown) == 71 and shown.replace(" ", "") == n and shown.count(" ") == 11
    assert q.safety_number(ka, ALICE, bytes(32), BOB) != n
    own, theirs = q.scannable(ka, ALICE, kb, BOB), q.scannable(kb, BOB, ka, ALICE)
    assert len(own) == q.SAFETY_SCANNABLE_LEN and own[0] == 1
    assert q.compare_scanned(own, theirs) is True
    assert q.compare_scanned(own, own) is False
    assert q.compare_scanned(own, theirs[:-1]) is False
    with pytest.raises(ValueError, match="remote_id must be 32 bytes"):
        q.safety_number(ka, ALICE, kb, BOB[:31])
    with pytest.raises(ValueError, match="number must be 60 decimal digits"):
        q.display_safety_number(n[:-1])
    with pytest.raises(TypeError, match="own must be"):
        q.compare_scanned("text", theirs)
