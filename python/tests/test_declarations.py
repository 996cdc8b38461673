"""The low layer declares exactly what the C header declares: every
function with its result and argument types, every structure's fields, every
constant and status value. The header is parsed here and each C type mapped
to the ctypes type the low layer must use for it, so a function, argument,
field or value that one side changes and the other does not fails."""

import ctypes
import os
import re
from ctypes import POINTER, c_char, c_char_p, c_int, c_size_t, c_uint32, c_uint64

from quenzel import _ffi

HEADER = os.environ.get("QUENZEL_HEADER",
                        os.path.join(os.path.dirname(__file__), "..", "..", "capi", "include", "quenzel.h"))

# uint8_t is c_char: the same size, and ctypes gives its arrays and pointer
# slices as bytes.
SCALARS = {"int": c_int, "uint32_t": c_uint32, "uint64_t": c_uint64, "size_t": c_size_t, "qz_status": c_int,
           "uint8_t": c_char, "char": c_char}


def header_text():
    with open(HEADER) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'\bQZ_DEPRECATED\("[^"]*"\)', "", text)  # a use, not the macro's definition
    return re.sub(r"\b(QZ_API|QZ_NODISCARD)\b", "", text)


def c_to_ctypes(decl: str, named: bool):
    """The ctypes type of a C declaration such as ``const uint8_t seed[32]``
    (`named`: it ends in a name) or ``const char *`` (a result type)."""
    tokens = re.findall(r"\*|\w+|\[\d*\]", decl)
    array = tokens[-1].startswith("[")  # a parameter `T name[N]` is a `T *`
    if array:
        tokens = tokens[:-1]
    if named:
        assert re.fullmatch(r"[a-z_]\w*", tokens[-1]), decl
        tokens = tokens[:-1]
    if array:
        tokens.append("*")
    base_const = tokens[0] == "const"
    base = tokens[1] if base_const else tokens[0]
    stars = []  # per pointer level, innermost first: is what it points to const
    for t in tokens[2 if base_const else 1:]:
        if t == "*":
            stars.append(False)
        else:
            assert t == "const" and stars, decl
            stars[-1] = True
    if base == "void" and not stars:
        return None

    def build(levels):
        if not levels:
            if base in SCALARS:
                return SCALARS[base]
            cls = getattr(_ffi, base)  # a handle or structure type of the same name
            assert issubclass(cls, ctypes.Structure), base
            return cls
        if len(levels) == 1 and base in ("uint8_t", "char") and base_const:
            return c_char_p  # read-only bytes: a bytes object passed in place
        return POINTER(build(levels[:-1]))

    return build(stars)


def test_functions_match_the_header():
    text = header_text()
    prototypes = re.findall(r"([A-Za-z_][\w \*]*?)\b(qz_\w+)\s*\(([^;{)]*)\)\s*;", text)
    assert len(prototypes) > 50
    header = {}
    for result, name, params in prototypes:
        params = [] if params.strip() == "void" else [p for p in params.split(",")]
        header[name] = (c_to_ctypes(result, named=False), tuple(c_to_ctypes(p, named=True) for p in params))
    assert sorted(header) == sorted(_ffi.FUNCTIONS)
    for name, (restype, argtypes) in header.items():
        fn = getattr(_ffi.lib, name)
        assert (fn.restype, tuple(fn.argtypes)) == (restype, argtypes), name
    assert header["qz_store_ingest_batch"][1][3] == POINTER(c_char_p)  # const uint8_t *const *


def test_types_match_the_header():
    text = header_text()
    opaque = set(re.findall(r"typedef struct (qz_\w+) \1;", text))
    assert opaque == set(_ffi.HANDLES) and "qz_store" in opaque
    structs = re.findall(r"typedef struct (qz_\w+) \{([^}]*)\} \1;", text, flags=re.S)
    assert {n for n, _ in structs} == set(_ffi.STRUCTS) == {"qz_buffer", "qz_chunk", "qz_store_op"}
    for name, body in structs:
        fields = [(re.findall(r"\w+", f)[-1], c_to_ctypes(f, named=True)) for f in body.split(";") if f.strip()]
        assert list(_ffi.STRUCTS[name]._fields_) == fields, name
    assert ctypes.sizeof(_ffi.qz_buffer) == ctypes.sizeof(_ffi.qz_chunk) == 2 * ctypes.sizeof(ctypes.c_void_p)


def test_constants_and_statuses_match_the_header():
    text = header_text()
    constants = {k: int(v) for k, v in re.findall(r"#define (QZ_[A-Z0-9_]+) (\d+)\b", text)}
    assert constants == _ffi.CONSTANTS and "QZ_MEDIA_MAX_SIZE" in constants
    enum = re.search(r"typedef enum qz_status \{(.*?)\} qz_status;", text, flags=re.S).group(1)
    statuses = [(k, int(v)) for k, v in re.findall(r"(QZ_[A-Z_]+) = (\d+)", enum)]
    assert statuses == list(_ffi.STATUSES.items()) and len(statuses) == 41
    for name, value in {**constants, **dict(statuses)}.items():
        assert getattr(_ffi.lib, name) == value, name
