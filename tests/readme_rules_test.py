"""The README harness (readme_test.py) refuses what it cannot run as
written, and fails when a block fails or prints other than README shows."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_test  # noqa: E402

F = "```"
REFUSED = [
    ("code block with no comment", f"{F}python\nprint(1)\n{F}\n", "needs '<!-- readme: file NAME -->'"),
    ("skip with no reason", f"<!-- readme: skip: -->\n{F}sh\ntrue\n{F}\n", "skip needs a reason"),
    ("unknown comment", f"<!-- readme: run -->\n{F}sh\ntrue\n{F}\n", "unknown readme comment"),
    ("comment apart from its fence", f"<!-- readme: skip: later -->\n\n{F}sh\ntrue\n{F}\n", "right before a fence"),
    ("comment before no fence", f"text\n<!-- readme: skip: x -->\n", "right before a fence"),
    ("output with no shell block", f"{F}text\nhi\n{F}\n", "must follow the shell block"),
    ("output after another block",
     f"{F}sh\necho hi\n{F}\n<!-- readme: file a.py -->\n{F}python\n{F}\n{F}text\nhi\n{F}\n", "must follow the shell block"),
    ("file no block uses", f"<!-- readme: file a.py -->\n{F}python\nprint(1)\n{F}\n", "no shell block uses it"),
    ("file outside the scratch folder", f"<!-- readme: file ../a.py -->\n{F}python\n{F}\n{F}sh\ncat ../a.py\n{F}\n",
     "must stay inside"),
    ("fence never closed", f"{F}sh\ntrue\n", "never closed"),
]


@pytest.mark.parametrize("what,text,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refuses_what_cannot_run_as_written(what, text, message):
    with pytest.raises(readme_test.ReadmeError, match=re.escape(message)):
        readme_test.plan(readme_test.parse(text))


RUNS = [
    # (README, exit status of the harness)
    (f"<!-- readme: file a.py -->\n{F}python\nprint('hi')\n{F}\n{F}sh\nexport X=1\npython3 a.py\n{F}\n"
     f"{F}text\nhi\n{F}\n{F}sh\ntest \"$X\" = 1\n{F}\n", 0),
    (f"{F}sh\necho hi\n{F}\n{F}text\nhello\n{F}\n", 1),           # prints other than shown
    (f"{F}sh\nfalse\necho never\n{F}\n", 1),                       # a command fails
    (f"{F}sh\nfalse | true\n{F}\n", 1),                            # inside a pipe
    (f"<!-- readme: skip: not run -->\n{F}sh\nfalse\n{F}\n", 0),
]


@pytest.mark.parametrize("text,status", RUNS)
def test_runs_blocks_in_order_and_compares_output(tmp_path, monkeypatch, text, status):
    src, build = tmp_path / "src", tmp_path / "build"
    src.mkdir()
    build.mkdir()
    (src / "README.md").write_text(text)
    monkeypatch.setattr(sys, "argv", ["readme_test.py", str(src / "README.md"), str(build), str(tmp_path / "work")])
    assert readme_test.main() == status
