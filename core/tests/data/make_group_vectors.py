#!/usr/bin/env python3
"""Writes group_vectors.json: group distribution records, group messages and
safety numbers computed apart from the library, with Python's hashlib and
hmac for SHA-256 and HMAC-SHA-256 and the system's libsodium (through ctypes)
for ChaCha20-Poly1305 (IETF, 96-bit nonce) and Ed25519.

Inputs: group_id byte i = 0x10 + i, self_id byte i = 0x40 + i, the 64 bytes
of the sender key's randomness byte i = 0x80 + i (32 for ck, then 32 for the
signing seed), epoch 7. Messages are sealed in order from index 0. Run from
this folder:
    python3 make_group_vectors.py > group_vectors.json
"""
import ctypes
import ctypes.util
import hashlib
import hmac
import json
import struct

sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
assert sodium.sodium_init() >= 0


def hmac32(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()


def ed25519_keypair(seed):
    pk = ctypes.create_string_buffer(32)
    sk = ctypes.create_string_buffer(64)
    assert sodium.crypto_sign_seed_keypair(pk, sk, seed) == 0
    return pk.raw, sk.raw


def ed25519_sign(sk, msg):
    sig = ctypes.create_string_buffer(64)
    assert sodium.crypto_sign_detached(sig, None, msg, ctypes.c_ulonglong(len(msg)), sk) == 0
    return sig.raw


def aead_seal(key, nonce, aad, plain):
    out = ctypes.create_string_buffer(len(plain) + 16)
    out_len = ctypes.c_ulonglong(0)
    assert sodium.crypto_aead_chacha20poly1305_ietf_encrypt(
        out, ctypes.byref(out_len), plain, ctypes.c_ulonglong(len(plain)), aad, ctypes.c_ulonglong(len(aad)),
        None, nonce, key) == 0
    return out.raw[:out_len.value]


def pad(content):
    n = len(content)
    frame = struct.pack(">I", n) + content
    total = (4 + n + 255) // 256 * 256
    return frame + b"\x00" * (total - len(frame))


group_id = bytes(0x10 + i for i in range(32))
self_id = bytes(0x40 + i for i in range(32))
randomness = bytes(0x80 + i for i in range(64))
epoch = 7
ck = randomness[:32]
pk, sk = ed25519_keypair(randomness[32:])


def record(index, ck):
    return b"\x01" + group_id + self_id + struct.pack(">IQ", epoch, index) + ck + pk


contents = [b"hello group", bytes((3 * i + 1) % 256 for i in range(300)), b""]
messages = []
records = [{"index": 0, "record": record(0, ck).hex()}]
for index, content in enumerate(contents):
    mk = hmac32(ck, b"quenzel/v1/group/msg")
    ck = hmac32(ck, b"quenzel/v1/group/chain")
    key = hmac32(mk, b"quenzel/v1/group/enc")
    nonce = hmac32(mk, b"quenzel/v1/group/nonce")[:12]
    header = b"\x01" + group_id + self_id + struct.pack(">IQ", epoch, index)
    body = header + aead_seal(key, nonce, header, pad(content))
    sig = ed25519_sign(sk, b"quenzel/v1/group/sig" + body)
    messages.append({"index": index, "content": content.hex(), "message": (body + sig).hex()})
records.append({"index": len(contents), "record": record(len(contents), ck).hex()})


def half(key, party):
    h = hashlib.sha256(b"\x00\x01" + key + party).digest()
    for _ in range(5000):
        h = hashlib.sha256(h + key).digest()
    return h


def digits(h):
    return "".join("%05d" % (int.from_bytes(h[5 * k:5 * k + 5], "big") % 100000) for k in range(6))


safety = []
for salt in (0, 1):
    a_key = ed25519_keypair(bytes((0x21 + salt + i) % 256 for i in range(32)))[0]
    b_key = ed25519_keypair(bytes((0x61 + salt + i) % 256 for i in range(32)))[0]
    a_id = bytes((0xa0 + salt + i) % 256 for i in range(32))
    b_id = bytes((0xc0 + salt + i) % 256 for i in range(32))
    ha, hb = half(a_key, a_id), half(b_key, b_id)
    da, db = digits(ha), digits(hb)
    safety.append({
        "local_key": a_key.hex(), "local_id": a_id.hex(), "remote_key": b_key.hex(), "remote_id": b_id.hex(),
        "digits": min(da, db) + max(da, db),
        "scannable": ("01" + ha[:30].hex() + hb[:30].hex()),
    })

print(json.dumps({
    "generator": "make_group_vectors.py (Python hashlib/hmac, libsodium through ctypes)",
    "group": {
        "group_id": group_id.hex(), "self_id": self_id.hex(), "randomness": randomness.hex(), "epoch": epoch,
        "signing_public_key": pk.hex(), "records": records, "messages": messages,
    },
    "safety_numbers": safety,
}, indent=1))
