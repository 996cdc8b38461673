#!/usr/bin/python3
"""Test version.agree: every place that states the version states the same.

    version_test.py SOURCE_DIR BUILD_DIR PROJECT_VERSION

PROJECT_VERSION is CMake's project(... VERSION), given by the build. It must
match the C header's QZ_VERSION_MAJOR/MINOR/PATCH and QZ_VERSION_STRING,
the built library's qz_version(), the Version of the three pkg-config files
the build generates, python/pyproject.toml, the staged Python package's
__version__, the wheel's name and metadata, and the latest release heading
of CHANGELOG.md.
"""

import ctypes
import glob
import os
import re
import subprocess
import sys
import tomllib
import zipfile

source, build, want = sys.argv[1:4]
found = {}

with open(os.path.join(source, "capi", "include", "quenzel.h")) as f:
    header = f.read()
parts = [re.search(rf"#define QZ_VERSION_{p} (\d+)", header) for p in ("MAJOR", "MINOR", "PATCH")]
found["quenzel.h QZ_VERSION_MAJOR.MINOR.PATCH"] = ".".join(m.group(1) for m in parts) if all(parts) else None
m = re.search(r'#define QZ_VERSION_STRING "([^"]*)"', header)
found["quenzel.h QZ_VERSION_STRING"] = m and m.group(1)

lib = ctypes.CDLL(os.path.join(build, "capi", "libquenzel.so.0"))
lib.qz_version.restype = ctypes.c_char_p
found["qz_version()"] = lib.qz_version().decode()

for pc in ("quenzel.pc", "quenzel_core.pc", "quenzel_core_store.pc"):
    with open(os.path.join(build, pc)) as f:
        m = re.search(r"^Version: (\S+)$", f.read(), re.M)
    found[pc] = m and m.group(1)

with open(os.path.join(source, "python", "pyproject.toml"), "rb") as f:
    found["pyproject.toml"] = tomllib.load(f)["project"]["version"]

found["quenzel.__version__"] = subprocess.run(
    [sys.executable, "-B", "-c", "import quenzel; print(quenzel.__version__)"], check=True, text=True,
    capture_output=True, env={"PYTHONPATH": os.path.join(build, "python"), "PATH": os.environ["PATH"]}).stdout.strip()

wheels = glob.glob(os.path.join(build, "python", "dist", "quenzel-*.whl"))
if len(wheels) != 1:
    sys.exit(f"expected one wheel in python/dist, found {wheels}")
found["wheel file name"] = os.path.basename(wheels[0]).split("-")[1]
with zipfile.ZipFile(wheels[0]) as z:
    meta = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
    found["wheel METADATA"] = re.search(r"^Version: (\S+)$", z.read(meta).decode(), re.M).group(1)

with open(os.path.join(source, "CHANGELOG.md")) as f:
    m = re.search(r"^## (\d+\.\d+\.\d+)", f.read(), re.M)
found["CHANGELOG.md latest release"] = m and m.group(1)

wrong = {k: v for k, v in found.items() if v != want}
for k, v in found.items():
    print(f"{k:<40} {v}")
if wrong:
    sys.exit(f"not {want} (CMake's project version): {', '.join(wrong)}")
print(f"all agree on {want}: OK")
