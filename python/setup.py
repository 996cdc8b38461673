"""Build rules that pyproject.toml cannot state.

Two ways to build the package:

* From the folder the CMake build stages (build/release/python, made by the
  target `python_wheel`), where the library lies beside the modules as
  quenzel/libquenzel.so.0: the wheel carries that copy. It is tagged
  py3-none-<platform>: the library is native code for this platform, but
  loaded through ctypes, so no Python ABI is involved.
* From the source folder (python/), which has no library: the package then
  loads libquenzel.so.0 through the system's library search (or the file
  QUENZEL_LIB names), so the build goes on only when that finds it now, and
  otherwise stops and says what to do instead of installing a package that
  cannot import.
"""

import ctypes
import os
import sys

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
SONAME = "libquenzel.so.0"
BESIDE = os.path.isfile(os.path.join(HERE, "quenzel", SONAME))

NO_LIBRARY = f"""
quenzel: no {SONAME} to build this package with.
This folder holds the package's Python sources only, and the system's library
search does not find {SONAME} either. Build the wheel, which carries the
library, and install that instead:
    scripts/install.sh PREFIX        (the wheel lands in PREFIX/share/quenzel/python/)
or, from a configured build tree:
    cmake --build build/release --target python_wheel   (build/release/python/dist/)
then: pip install --no-index <the wheel>
(or install the library where the system's loader finds it, or set
QUENZEL_LIB=/path/to/{SONAME} for this install and for every import).
"""


def system_finds_library() -> bool:
    explicit = os.environ.get("QUENZEL_LIB")
    if explicit:
        return os.path.isfile(explicit)
    try:
        ctypes.CDLL(SONAME)
    except OSError:
        return False
    return True


cmdclass = {}
if BESIDE:
    from wheel.bdist_wheel import bdist_wheel

    class bdist_wheel_with_library(bdist_wheel):
        """Marks the wheel as this platform's: it carries a native library."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return "py3", "none", super().get_tag()[2]

    cmdclass["bdist_wheel"] = bdist_wheel_with_library
elif not system_finds_library():
    sys.exit(NO_LIBRARY)

setup(cmdclass=cmdclass)
