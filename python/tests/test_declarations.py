"""The low layer declares exactly what the C header declares."""

import os
import re

from quenzel import _ffi

HEADER = os.environ.get("QUENZEL_HEADER",
                        os.path.join(os.path.dirname(__file__), "..", "..", "capi", "include", "quenzel.h"))


def declarations(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"\b(QZ_API|QZ_NODISCARD)\b", "", text)
    decls = re.findall(r"[A-Za-z_][\w \*]*\bqz_\w+\([^;{]*\)\s*;", text)
    return {" ".join(d.replace("*", " * ").replace("(", " ( ").replace(")", " ) ").replace(",", " , ").split())
            for d in decls}


def constants(text):
    return dict(re.findall(r"#define (QZ_[A-Z0-9_]+) (\d+)", text))


def test_cdef_matches_header():
    with open(HEADER) as f:
        header = f.read()
    assert declarations(header) == declarations(_ffi.CDEF)
    assert any("qz_channel_ingest (" in d for d in declarations(header))
    assert constants(header) == constants(_ffi.CDEF)
    enum = lambda t: re.findall(r"(QZ_[A-Z_]+) = (\d+)", t)
    assert enum(header) == enum(_ffi.CDEF)
