#!/usr/bin/env python3
"""Writes fips202_kat.json: SHA3-256, SHA3-512, SHAKE-128 and SHAKE-256
answers computed by Python's hashlib, for inputs around the 72-, 136- and
168-byte rates and SHAKE outputs of many lengths (many-block ones included).

Message i-th byte: (7 * i + 3) mod 256. Run from this folder:
    python3 make_fips202_kat.py > fips202_kat.json
"""
import hashlib
import json


def msg(n):
    return bytes((7 * i + 3) % 256 for i in range(n))


MSG_LENS = [0, 1, 3, 71, 72, 73, 135, 136, 137, 167, 168, 169, 271, 272, 273, 335, 336, 337, 1000]
LONG_OUT = [1, 135, 136, 137, 167, 168, 169, 504, 1000, 3 * 168 + 5, 4096]

cases = []
for n in MSG_LENS:
    m = msg(n)
    cases.append({"function": "sha3_256", "msg": m.hex(), "out": hashlib.sha3_256(m).hexdigest()})
    cases.append({"function": "sha3_512", "msg": m.hex(), "out": hashlib.sha3_512(m).hexdigest()})
    for name, f in (("shake128", hashlib.shake_128), ("shake256", hashlib.shake_256)):
        for out in ([32] + (LONG_OUT if n in (0, 136, 168, 1000) else [])):
            cases.append({"function": name, "msg": m.hex(), "out": f(m).hexdigest(out)})

print(json.dumps({"generator": "make_fips202_kat.py (Python hashlib)", "cases": cases}, indent=1))
