#!/usr/bin/python3
"""Runs every fenced block of README.md as written (the test readme.snippets).

    readme_test.py README BUILD_DIR WORK_DIR

The blocks run in order, as a reader would run them on a fresh machine, from
WORK_DIR/root: a copy of the repository root made of links to its entries,
with build/release linking to BUILD_DIR, so that what the blocks create
lands in the scratch folder. HOME is WORK_DIR/home; the environment is a
fresh login's (Debian's default PATH, no LD_LIBRARY_PATH, PKG_CONFIG_PATH,
PYTHONPATH or QUENZEL_LIB), except QUENZEL_BUILD_DIR=BUILD_DIR, which makes
scripts/install.sh install from that tree instead of building its own.

How each block is treated is read from its language and from a comment on
the line before its opening fence:

    ```sh                     run by bash -e -o pipefail; what one block
                              exports (export NAME=...) the next ones see
    ```text                   the exact output of the shell block before it
    <!-- readme: file NAME -->
    ```cpp (or c, python, ...) written to NAME before any block runs; some
                              shell block must name it (compile or run it)
    <!-- readme: skip: REASON -->
    ```any                    not run; the reason is required

A code block (c, cpp, python, cmake, ...) with neither comment fails the
test, as do an unknown or misplaced comment, a skip without a reason and a
text block without a shell block before it.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import subprocess
import sys
import time

FENCE = re.compile(r"^```([\w+-]*)\s*$")
MARKER = re.compile(r"^<!--\s*readme:\s*(.*?)\s*-->\s*$")
FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BLOCK_TIMEOUT = 900


@dataclasses.dataclass
class Block:
    line: int          # line of the opening fence, 1-based
    lang: str
    text: str
    marker: str | None


class ReadmeError(Exception):
    pass


def parse(readme: str) -> list[Block]:
    lines = readme.split("\n")
    blocks, marker, marker_line, i = [], None, 0, 0
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line)
        if m:
            marker, marker_line = m.group(1), i + 1
            i += 1
            continue
        f = FENCE.match(line)
        if f:
            start = i
            i += 1
            while i < len(lines) and lines[i].rstrip() != "```":
                i += 1
            if i == len(lines):
                raise ReadmeError(f"line {start + 1}: fence never closed")
            if marker is not None and marker_line != start:
                raise ReadmeError(f"line {marker_line}: a readme comment must be on the line right before a fence")
            blocks.append(Block(start + 1, f.group(1), "\n".join(lines[start + 1:i]) + "\n", marker))
            marker = None
        elif marker is not None:
            raise ReadmeError(f"line {marker_line}: a readme comment must be on the line right before a fence")
        i += 1
    if marker is not None:
        raise ReadmeError(f"line {marker_line}: a readme comment must be on the line right before a fence")
    return blocks


def plan(blocks: list[Block]):
    """Checks the markers; returns (files, steps, skipped): files as (block,
    name), steps as (shell block, expected output block or None)."""
    files, steps, skipped = [], [], []
    for b in blocks:
        if b.marker is not None:
            if b.marker.startswith("skip:"):
                reason = b.marker[len("skip:"):].strip()
                if not reason:
                    raise ReadmeError(f"line {b.line}: skip needs a reason")
                skipped.append((b, reason))
                continue
            m = re.fullmatch(r"file\s+(\S+)", b.marker)
            if not m:
                raise ReadmeError(f"line {b.line}: unknown readme comment '{b.marker}'")
            name = m.group(1)
            if os.path.isabs(name) or ".." in name.split("/"):
                raise ReadmeError(f"line {b.line}: file {name} must stay inside the scratch folder")
            files.append((b, name))
            continue
        if b.lang == "sh":
            steps.append([b, None])
        elif b.lang == "text":
            if not steps or steps[-1][1] is not None or not blocks_adjacent(blocks, steps[-1][0], b):
                raise ReadmeError(f"line {b.line}: a text block must follow the shell block whose output it is")
            steps[-1][1] = b
        else:
            raise ReadmeError(f"line {b.line}: a ```{b.lang} block needs '<!-- readme: file NAME -->' or "
                              "'<!-- readme: skip: REASON -->' on the line before it")
    for b, name in files:
        if not any(name in s.text for s, _ in steps):
            raise ReadmeError(f"line {b.line}: file {name} is written but no shell block uses it")
    return files, steps, skipped


def blocks_adjacent(blocks: list[Block], first: Block, second: Block) -> bool:
    """No other block between the two."""
    return blocks.index(second) == blocks.index(first) + 1


def make_root(source: str, build: str, root: str) -> None:
    os.makedirs(root)
    for entry in os.listdir(source):
        if entry in ("build", ".git"):
            continue
        os.symlink(os.path.join(source, entry), os.path.join(root, entry))
    os.makedirs(os.path.join(root, "build"))
    os.symlink(build, os.path.join(root, "build", "release"))


def main() -> int:
    readme_path, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    source = os.path.dirname(readme_path)
    with open(readme_path, encoding="utf-8") as f:
        try:
            files, steps, skipped = plan(parse(f.read()))
        except ReadmeError as e:
            print(f"README.md: {e}")
            return 1

    shutil.rmtree(work, ignore_errors=True)
    root, home = os.path.join(work, "root"), os.path.join(work, "home")
    make_root(source, build, root)
    os.makedirs(home)
    for b, name in files:
        path = os.path.join(root, name)
        if os.path.lexists(path):
            print(f"README.md line {b.line}: file {name} would overwrite a file of the repository")
            return 1
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(b.text)
        print(f"line {b.line}: wrote {name}")

    exports = os.path.join(work, "exports.sh")
    open(exports, "w").close()
    env = {"HOME": home, "PATH": FRESH_PATH, "LANG": "C.UTF-8", "QUENZEL_BUILD_DIR": build,
           "TMPDIR": os.environ.get("TMPDIR", "/tmp")}
    for n, (b, expected) in enumerate(steps):
        script = os.path.join(work, f"block{n}.sh")
        with open(script, "w", encoding="utf-8") as out:
            # The block as written, between loading what earlier blocks
            # exported and saving what it exports.
            out.write(f"set -eo pipefail\n. '{exports}'\n")
            out.write(b.text)
            out.write(f"\nexport -p > '{exports}.next'\n")
        started = time.monotonic()
        r = subprocess.run(["/bin/bash", script], cwd=root, env=env, capture_output=True, text=True,
                           timeout=BLOCK_TIMEOUT)
        took = time.monotonic() - started
        if r.returncode != 0:
            print(f"README.md line {b.line}: the block failed (exit {r.returncode}):\n{b.text}"
                  f"--- stdout:\n{r.stdout}--- stderr:\n{r.stderr}")
            return 1
        os.replace(exports + ".next", exports)
        if expected is not None:
            got = [l.rstrip() for l in r.stdout.rstrip("\n").split("\n")]
            want = [l.rstrip() for l in expected.text.rstrip("\n").split("\n")]
            if got != want:
                print(f"README.md line {b.line}: the block printed\n{r.stdout}--- but line {expected.line} shows\n"
                      f"{expected.text}--- stderr:\n{r.stderr}")
                return 1
        print(f"line {b.line}: ran in {took:.1f} s" + (f", output as on line {expected.line}" if expected else ""))
    for b, reason in skipped:
        print(f"line {b.line}: skipped ({reason})")
    print(f"README.md: {len(steps)} shell blocks ran, {len(files)} files written, {len(skipped)} blocks skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
