#!/bin/sh
# Checks the dynamic symbol table of the C interface's shared library:
# every defined symbol starts with qz_ (so nothing of the core, libstdc++,
# libsodium or libcrypto is exported), and every function the header
# declares is among them.
#
# Usage: check_symbols.sh <library> <header>
set -eu
lib=$1
header=$2

defined=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort)
if [ -z "$defined" ]; then
  echo "no defined dynamic symbols in $lib"
  exit 1
fi
status=0
foreign=$(printf '%s\n' "$defined" | grep -v '^qz_' || true)
if [ -n "$foreign" ]; then
  echo "exported without the qz_ prefix:"
  printf '%s\n' "$foreign"
  status=1
fi
declared=$(sed -n 's/^QZ_API .*[ *]\(qz_[a-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
missing=""
for f in $declared; do
  printf '%s\n' "$defined" | grep -qx "$f" || missing="$missing $f"
done
if [ -n "$missing" ]; then
  echo "declared in the header but not exported:"
  echo "$missing"
  status=1
fi
echo "$(printf '%s\n' "$defined" | wc -l) exported symbols, $(printf '%s\n' "$declared" | wc -l) declared"
exit $status
