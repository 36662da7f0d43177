"""The README's Python examples run as written.

Rule for the README: its ```python blocks run in order, in one fresh
interpreter whose working directory is a temporary directory holding only
`demo` (the repository's demo folder, as a reader in the repository's root
has it), each
block seeing the names the blocks before it defined (as a reader typing them
into one session would). A block may therefore build on earlier ones, and
must set up whatever else it needs itself (files, directories, data); it may
use every optional extra that `scripts/install.sh` installs.
"""

import json
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

RUNNER = r"""
import json, sys, traceback
blocks = json.load(open(sys.argv[1]))
scope = {"__name__": "__main__"}
for number, (line, code) in enumerate(blocks, 1):
    try:
        exec(compile(code, f"README.md block {number} (line {line})", "exec"), scope)
    except BaseException:
        traceback.print_exc()
        print(f"README block {number}, line {line}, failed", file=sys.stderr)
        sys.exit(1)
"""


def python_blocks(text):
    """(first line number, code) of every ```python block, in order."""
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
        blocks.append((text.count("\n", 0, match.start()) + 2, match.group(1)))
    return blocks


def test_every_python_block_of_the_readme_runs(tmp_path):
    blocks = python_blocks(README.read_text())
    assert blocks, "README.md has no ```python block"
    (tmp_path / "blocks.json").write_text(json.dumps(blocks))
    work = tmp_path / "work"
    work.mkdir()
    (work / "demo").symlink_to(README.parent / "demo", target_is_directory=True)
    done = subprocess.run([sys.executable, "-c", RUNNER, str(tmp_path / "blocks.json")],
                          cwd=work, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-6000:]


def test_the_server_block_fails_at_once_when_the_server_exits(tmp_path):
    """The block that starts `zuziz serve` polled its health for ever when the
    server had exited (the [server] extra missing): it now fails with the
    server's message above its own."""
    block = next(code for _, code in python_blocks(README.read_text())
                 if '"zuziz", "serve"' in code)
    # No vovedu_output here: the server refuses to start.
    done = subprocess.run([sys.executable, "-c", "import zuziz\n" + block], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    assert "zuziz serve: error: vovedu_output: no such directory" in done.stderr
    assert "RuntimeError: zuziz serve exited with status 2" in done.stderr
