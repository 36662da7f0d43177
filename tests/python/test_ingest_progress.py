"""`zuziz ingest`'s progress inside a long file: the announcement of a file
that would take minutes, then its passages done, rate and time left, on the
per-file lines and on the bar."""

import io
import os

from zuziz import cli


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_a_long_file_is_announced_then_told_as_it_goes(monkeypatch, tmp_path):
    clock = Clock()
    monkeypatch.setattr(cli.time, "monotonic", clock)
    out = io.StringIO()
    progress = cli.Progress(out, tmp_path, terminal=False)
    big, small = str(tmp_path / "big.md"), str(tmp_path / "small.md")
    progress.passages(0, 3, small)
    progress.passages(0, 20000, big)  # no rate yet: nothing to estimate
    assert out.getvalue() == ""
    clock.now += 2.0
    progress.passages(3, 3, small)
    progress(1, 2, small)
    clock.now += 2.0
    progress.passages(17, 20000, big)  # 20 passages in 4 s: 5 a second
    lines = out.getvalue().splitlines()
    assert lines == ["[1/2] small.md",
                     "big.md: 20000 passages, about 67 min at 5.0 passages/s",
                     "big.md: 17/20000 passages, 5.0 passages/s, 67 min left"]
    clock.now += 1.0  # the next line waits its turn
    progress.passages(25, 20000, big)
    assert len(out.getvalue().splitlines()) == 3
    clock.now += cli.PASSAGE_LINE_SECONDS
    progress.passages(80, 20000, big)
    assert out.getvalue().splitlines()[-1].startswith("big.md: 80/20000 passages, ")
    assert len(out.getvalue().splitlines()) == 4  # announced once


def test_the_bar_shows_the_passages_of_the_file_under_way(monkeypatch, tmp_path):
    clock = Clock()
    monkeypatch.setattr(cli.time, "monotonic", clock)
    monkeypatch.setattr(cli.shutil, "get_terminal_size", lambda fallback: os.terminal_size((120, 24)))
    out = io.StringIO()
    progress = cli.Progress(out, tmp_path, terminal=True)
    progress.passages(0, 40, str(tmp_path / "a.md"))
    clock.now += 2.0
    progress.passages(10, 40, str(tmp_path / "a.md"))
    drawn = out.getvalue().split("\r")[-1].rstrip()
    assert drawn == "[#####...............] a.md 10/40 passages, 5.0 passages/s, 6 s left"
    progress(1, 3, str(tmp_path / "a.md"))
    progress.passages(0, 40, str(tmp_path / "b.md"))
    clock.now += 1.0
    progress.passages(20, 40, str(tmp_path / "b.md"))
    drawn = out.getvalue().split("\r")[-1].rstrip()
    assert drawn.startswith("[##########..........] 1/3 files b.md 20/40 passages, ")


def test_max_file_mb_sets_the_size_limit_of_a_file(tmp_path):
    import numpy as np

    root = tmp_path / "out"
    root.mkdir()
    (root / "2025-05-01_Journal.md").write_text("# Big\n\n" + "gold " * 300_000)  # 1.5 MB
    factory = lambda kind: (lambda texts: np.ones((len(texts), 512), dtype=np.float32))  # noqa: E731
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["ingest", str(root), "--db", str(tmp_path / "db1"), "--max-file-mb", "1",
                       "--no-charts"], encoder_factory=factory, out=out, err=err)
    assert status == cli.EXIT_FAILED
    assert "larger than the limit of 1048576 bytes; not stored" in err.getvalue()
    status = cli.main(["ingest", str(root), "--db", str(tmp_path / "db2"), "--max-file-mb", "2",
                       "--no-charts"], encoder_factory=factory, out=out, err=err)
    assert status == cli.EXIT_OK
