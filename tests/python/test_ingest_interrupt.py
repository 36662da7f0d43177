"""Ctrl-C during `zuziz ingest`, sent to a real process once it has shown
progress inside a long file: one Ctrl-C stops the run with whole files only
stored (exit status 130); a second ends the process at once, and the next run
completes the database. The encoder is a stand-in that waits while a hold file
exists, so that each step follows an event of the process, not a delay."""

import gc
import pathlib
import signal
import subprocess
import sys

import pytest

import zuziz

CHILD = r"""
import pathlib, sys, time, zlib
import numpy as np
from zuziz import cli

hold = pathlib.Path(sys.argv[1])


class Encoder:
    dimension = 512

    def __call__(self, texts):
        while hold.exists():
            time.sleep(0.01)
        rows = np.zeros((len(texts), 512), dtype=np.float32)
        for row, text in enumerate(texts):
            rows[row, zlib.crc32(text.encode()) % 512] = 1.0
        return rows


sys.exit(cli.main(sys.argv[2:], encoder_factory=lambda kind: Encoder()))
"""

LONG = "2025-05-02_Journal.md"
SHORT = "2025-05-01_Journal.md"


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "out"
    root.mkdir()
    words = " ".join(f"w{i}" for i in range(6000))  # about 40 passages
    (root / LONG).write_text(f"# Long\n\n{words}\n")
    (root / SHORT).write_text("# Short\n\nGold held its gains.\n")
    return root


def start(tmp_path, tree):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    hold = tmp_path / "hold"
    db = tmp_path / "db"
    child = subprocess.Popen([sys.executable, str(script), str(hold), "ingest", str(tree),
                              "--db", str(db), "--no-charts"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return child, hold, db


def wait_inside_long_file(child, hold):
    """Reads standard output up to the first progress line inside the long
    file, then holds the encoder's next call."""
    for line in child.stdout:
        if line.startswith(LONG + ": ") and " passages" in line:
            hold.touch()
            return line
    raise AssertionError("no progress line inside the long file")


def wait_for_first_interrupt(child):
    for line in child.stderr:
        if line.startswith("interrupted; stopping"):
            return
    raise AssertionError("no message after the first Ctrl-C")


def passages_in(line):
    """N of a progress line "<file>: done/N passages, ..."."""
    return int(line.split(" passages")[0].rsplit("/", 1)[1])


def check_whole_files(db_dir):
    """Every record has its passage, and each stored file has all its passages."""
    db = zuziz.open_database(str(db_dir), read_only=True)
    records = db.find_by_type(zuziz.Journal)
    passages = zuziz.get_passages(db, [r.id for r in records])
    assert all(p is not None for p in passages)
    by_file = {}
    for p in passages:
        by_file.setdefault(pathlib.Path(p.source_file).name, []).append(p.number)
    for numbers in by_file.values():
        assert sorted(numbers) == list(range(len(numbers)))
    size = db.size()
    del db, records, passages
    gc.collect()  # releases the database's lock for the next run
    return by_file, size


def test_ctrl_c_inside_a_long_file_stores_whole_files_only(tmp_path, tree):
    child, hold, db = start(tmp_path, tree)
    line = wait_inside_long_file(child, hold)
    child.send_signal(signal.SIGINT)
    wait_for_first_interrupt(child)
    hold.unlink()  # the call under way ends; the run stops after it
    out, err = child.communicate(timeout=120)
    assert child.returncode == 130, err
    assert "interrupted; the files handled so far are stored" in err

    by_file, size = check_whole_files(db)
    assert LONG not in by_file
    assert zuziz.load_lexical_index(str(db)).document_count() == size

    # The next run stores the long file whole, as the progress line counted it.
    child, hold, db = start(tmp_path, tree)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    by_file, size = check_whole_files(db)
    assert len(by_file[LONG]) == passages_in(line) and len(by_file[SHORT]) == 1


def test_a_second_ctrl_c_ends_the_process_as_a_crash_would(tmp_path, tree):
    child, hold, db = start(tmp_path, tree)
    line = wait_inside_long_file(child, hold)
    child.send_signal(signal.SIGINT)
    wait_for_first_interrupt(child)
    child.send_signal(signal.SIGINT)  # the encoder still holds its call
    child.communicate(timeout=120)
    assert child.returncode == -signal.SIGINT

    hold.unlink()
    child, hold, db = start(tmp_path, tree)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    by_file, size = check_whole_files(db)
    assert len(by_file[LONG]) == passages_in(line) and len(by_file[SHORT]) == 1
    assert size == passages_in(line) + 1


def test_sigterm_stops_the_servers_ingest_inside_a_file_with_whole_files_only(tmp_path, tree):
    pytest.importorskip("starlette", reason="the server's packages (zuziz[server]) are not installed")
    pytest.importorskip("uvicorn", reason="the server's packages (zuziz[server]) are not installed")
    db = tmp_path / "db"
    server = subprocess.Popen([sys.executable, "-m", "zuziz", "serve", str(db), "--tree",
                               str(tree), "--port", "0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        assert line.startswith("zuziz serve: http://"), server.stderr.read()
        client = zuziz.Client(line.split()[2].rstrip("/"))
        while client.ingest_status()["state"] != "running":
            pass  # the run starts once the server listens
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=300)
    finally:
        if server.poll() is None:
            server.kill()
    assert server.returncode == 0 and "Traceback" not in err, err
    by_file, size = check_whole_files(db)
    assert zuziz.load_lexical_index(str(db)).document_count() == size
