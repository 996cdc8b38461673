#!/usr/bin/env bash
# Test python.wheel: the wheel the build makes, pip-installed offline into a
# fresh, plain virtual environment (it sees no system site-packages: the
# package needs nothing beyond Python, and declares no dependency), imports
# and works in a fresh login's environment with no variable, from the copy
# of libquenzel.so.0 inside the environment. Then
# the two ways of having no library must say what to do: an import of the
# bare sources names QUENZEL_LIB and the install command, and so does
# `pip install` of the source folder (checked only when the system's loader
# does not find an installed libquenzel.so.0 by itself).
#
#   wheel_test.sh SOURCE_DIR WHEEL VERSION WORK_DIR
set -euo pipefail
source_dir=$1 wheel=$2 version=$3 work=$4
fresh=(env -i HOME="${work}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
python=/usr/bin/python3

rm -rf "${work}"
mkdir -p "${work}/run"
started=${SECONDS}
"${fresh[@]}" "${python}" -m venv "${work}/venv"
grep -qx 'include-system-site-packages = false' "${work}/venv/pyvenv.cfg"
"${fresh[@]}" "${work}/venv/bin/pip" install -q --no-index --disable-pip-version-check "${wheel}"
echo "venv and pip install: $((SECONDS - started)) s"

cat > "${work}/run/check.py" <<'PY'
import importlib.metadata
import importlib.util
import os
import sys

assert sys.prefix != sys.base_prefix, "not run in the virtual environment"
assert importlib.metadata.requires("quenzel") is None, importlib.metadata.requires("quenzel")
for name in ("cffi", "_cffi_backend"):  # a plain environment: nothing beyond Python
    assert importlib.util.find_spec(name) is None, f"{name} is importable in the environment"

import quenzel as q

here = os.path.dirname(q.__file__)
assert here.startswith(sys.prefix + os.sep), f"imported from {here}, not from the environment"
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if line.rstrip().endswith("libquenzel.so.0")}
assert mapped == {os.path.join(here, "libquenzel.so.0")}, f"library loaded from {mapped}"
assert q.__version__ == sys.argv[1] == q.version(), (q.__version__, sys.argv[1], q.version())
root, a, b = os.urandom(32), os.urandom(32), os.urandom(32)
with q.Channel(root, a, b) as alice, q.Channel(root, b, a) as bob:
    seq, envelope = alice.queue_envelope(b"hi")
    assert alice.pending() == [(seq, envelope)]
    assert bob.ingest(envelope) == b"hi"
print("OK")
PY
cd "${work}/run"
out=$("${fresh[@]}" "${work}/venv/bin/python" -B check.py "${version}")
[ "${out}" = OK ] || { echo "the installed wheel printed '${out}'"; exit 1; }
echo "wheel in a fresh virtual environment, no variable: OK"

# Refusals with directions.
expect_error() {  # what, command...: must fail and print QUENZEL_LIB and scripts/install.sh
  local what=$1 text
  shift
  if text=$("$@" 2>&1); then
    echo "${what}: succeeded without a library"
    exit 1
  fi
  if [[ "${text}" != *QUENZEL_LIB* || "${text}" != *scripts/install.sh* ]]; then
    echo "${what}: the message does not name QUENZEL_LIB and scripts/install.sh:"
    echo "${text}"
    exit 1
  fi
  echo "${what}: refused, naming QUENZEL_LIB and scripts/install.sh: OK"
}
if "${fresh[@]}" "${python}" -c 'import ctypes; ctypes.CDLL("libquenzel.so.0")' 2>/dev/null; then
  echo "the system's loader finds an installed libquenzel.so.0: the no-library cases are not checked"
  exit 0
fi
mkdir -p "${work}/bare/quenzel"
cp "${source_dir}"/python/quenzel/*.py "${work}/bare/quenzel/"
expect_error "import without a library" "${fresh[@]}" PYTHONPATH="${work}/bare" "${python}" -B -c 'import quenzel'
cp -r "${source_dir}/python" "${work}/python-src"
rm -rf "${work}/python-src/build" "${work}/python-src"/*.egg-info "${work}/python-src/quenzel/libquenzel.so.0"
expect_error "pip install of the source folder" "${fresh[@]}" "${work}/venv/bin/pip" install --no-index \
  --no-build-isolation --disable-pip-version-check "${work}/python-src"
