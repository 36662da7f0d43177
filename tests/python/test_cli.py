"""The zuziz command line, run as a person runs it (a subprocess, `python -m zuziz`
or the installed `zuziz` script) on a small generated workflow output tree,
with the real encoders."""

import errno
import json
import os
import pathlib
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

import zuziz

ZUZIZ_SCRIPT = pathlib.Path(sys.executable).with_name("zuziz")

# name -> (title, bias, body)
JOURNALS = {
    "2025-03-10_Journal.md": (
        "Gold Journal: rate cut hopes lift bullion", "bullish",
        "The Federal Reserve signalled two rate cuts this year. Real yields fell and gold "
        "pushed to a record close as traders priced looser policy."),
    "2025-03-11_Journal.md": (
        "Silver Journal: industrial demand slumps", "bearish",
        "Factory orders fell for a third month and solar panel makers cut their purchases. "
        "Silver slid below its 50-day average on weak industrial demand."),
    "2025-03-12_Journal.md": (
        "Dollar Journal: DXY surge weighs on metals", "bearish",
        "Strong payrolls sent the dollar index higher. The greenback rally pressed precious "
        "metals lower and bullion lost two percent."),
    "2025-03-13_Journal.md": (
        "Gold Journal: central banks keep buying", "bullish",
        "Central banks added another sixty tonnes to their reserves last month. The People's "
        "Bank of China extended its purchase streak, and official sector demand stays firm."),
}
REPORTS = {
    "2025-03-14_weekly_rundown.md": (
        "Weekly Rundown", "neutral",
        "Metals ended the week mixed: gold held its gains while silver lagged. Next week "
        "brings the CPI release and a Fed speaker."),
    "2025-03-09_premarket.md": (
        "Pre-market: volatility returns", "bearish",
        "The VIX jumped to 21 as equity futures slipped before the open; haven demand "
        "supported bonds."),
}
CHARTS = {"GOLD.png": (212, 175, 55), "SILVER.png": (192, 192, 192)}
FILES = len(JOURNALS) + len(REPORTS) + len(CHARTS)


def png(rgb, size=8):
    """A valid size x size PNG of one colour with a darker diagonal."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b""
    for y in range(size):
        rows += b"\x00" + b"".join(bytes(c // 3 for c in rgb) if x == y else bytes(rgb)
                                   for x in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def document(title, bias, body):
    return f"# {title}\n\nGold: $2,650.50 | Bias: {bias}\n\n## Summary\n{body}\n"


def write_tree(root):
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    for name, fields in JOURNALS.items():
        (root / name).write_text(document(*fields), encoding="utf-8")
    for name, fields in REPORTS.items():
        (root / "reports" / name).write_text(document(*fields), encoding="utf-8")
    for name, rgb in CHARTS.items():
        (root / "charts" / name).write_bytes(png(rgb))
    return root


def run(*args, cwd, script=False):
    command = [str(ZUZIZ_SCRIPT)] if script else [sys.executable, "-m", "zuziz"]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def snapshot(*roots):
    """Every file under the roots with its bytes (missing roots give nothing)."""
    files = {}
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.is_file():
                files[str(path)] = path.read_bytes()
    return files


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("cli")


@pytest.fixture(scope="module")
def tree(work):
    return write_tree(work / "out")


@pytest.fixture(scope="module")
def ingested(work, tree):
    """The tree ingested once through the installed script; its result."""
    db = work / "db"
    result = run("ingest", tree, "--db", db, cwd=work, script=True)
    return db, result


def counters(stdout):
    values = {}
    for line in stdout.splitlines():
        label, _, value = line.rpartition(" ")
        if label.strip() and value.replace(".", "").isdigit() and not line.startswith("["):
            values[label.strip()] = float(value) if "." in value else int(value)
    return values


def search(db, *args, cwd):
    result = run("search", *args, "--db", db, "--json", cwd=cwd)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


# ---------------------------------------------------------------- ingest

def test_ingest_stores_every_file_with_a_line_per_file(ingested, tree):
    db, result = ingested
    assert result.returncode == 0, result.stderr
    # Not a terminal: one plain line per file, in order, then the counters.
    progress = [line for line in result.stdout.splitlines() if line.startswith("[")]
    assert [line.split("] ")[0] for line in progress] == [f"[{i}/{FILES}" for i in
                                                          range(1, FILES + 1)]
    named = sorted(line.split("] ", 1)[1] for line in progress)
    expected = sorted([*JOURNALS, *(f"reports/{n}" for n in REPORTS),
                       *(f"charts/{n}" for n in CHARTS)])
    assert named == expected
    c = counters(result.stdout)
    assert (c["journals added"], c["charts added"], c["reports added"]) == (4, 2, 2)
    assert (c["skipped"], c["errors"]) == (0, 0)
    assert c["database vectors"] == FILES
    assert c["lexical documents"] == len(JOURNALS) + len(REPORTS)
    assert result.stderr == ""
    assert (db / "lexical.bm25").is_file()
    assert not (db / "lexical.bm25.tmp").exists()

    # The records name their files by absolute path.
    reopened = zuziz.open_database(str(db))
    # The command creates databases that walk on int8 codes; the library's
    # default stays the float walk.
    assert json.loads((db / "config.json").read_text())["hnsw_quantization"] == "int8"
    assert reopened.config().hnsw_quantization == "int8"
    assert zuziz.DatabaseConfig().hnsw_quantization == "none"
    sources = sorted(m.source_file for m in reopened.find_by_type(zuziz.Journal))
    assert sources == sorted(str(tree.resolve() / n) for n in JOURNALS)


def test_second_ingest_skips_everything_and_keeps_the_lexical_index(ingested, tree, work):
    db, _ = ingested
    before = snapshot(db)
    # A relative spelling of the same tree, run from elsewhere, on a terminal.
    primary, secondary = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "zuziz", "ingest",
                                os.path.relpath(tree, work), "--db", str(db)],
                               stdout=secondary, stderr=subprocess.PIPE, cwd=work)
    os.close(secondary)
    output = b""
    while True:
        ready, _, _ = select.select([primary], [], [], 120)
        if not ready:
            break
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        output += chunk
    os.close(primary)
    assert process.wait(timeout=120) == 0, process.stderr.read()
    text = output.decode()
    # A bar redrawn in place: carriage returns, done/total, a rate.
    assert f"\r[####################] {FILES}/{FILES} " in text
    assert "files/s" in text
    assert f"[1/{FILES}] " not in text
    c = counters(text.replace("\r", "\n"))
    assert c["skipped"] == FILES
    assert c["journals added"] + c["charts added"] + c["reports added"] == 0
    assert c["lexical documents"] == len(JOURNALS) + len(REPORTS)
    after = snapshot(db)
    assert after[str(db / "lexical.bm25")] == before[str(db / "lexical.bm25")]
    assert after[str(db / "metadata.jsonl")] == before[str(db / "metadata.jsonl")]


def test_a_file_that_fails_is_reported_and_sets_the_exit_status(work):
    root = work / "failing"
    root.mkdir()
    (root / "2025-04-01_Journal.md").write_text(document(*JOURNALS["2025-03-10_Journal.md"]))
    (root / "2025-04-02_Journal.md").mkdir()  # cannot be read as a file
    result = run("ingest", root, "--db", work / "failing.db", "--no-charts", cwd=work)
    assert result.returncode == 1
    c = counters(result.stdout)
    assert (c["journals added"], c["errors"]) == (1, 1)
    assert result.stderr.splitlines() == [
        f"error: {root.resolve() / '2025-04-02_Journal.md'}: Failed to open journal file: "
        "not a regular file"]


def test_symbolic_link_loops_are_one_line_each_and_the_rest_is_stored(work):
    root = work / "loops"
    (root / "reports").mkdir(parents=True)
    (root / "2025-04-01_Journal.md").write_text(document(*JOURNALS["2025-03-10_Journal.md"]))
    (root / "2025-04-02_Journal.md").symlink_to("2025-04-02_Journal.md")  # itself
    (root / "charts").symlink_to("charts")
    (root / "reports" / "again").symlink_to(".", target_is_directory=True)  # not markdown
    result = run("ingest", root, "--db", work / "loops.db", cwd=work)
    assert result.returncode == 1
    c = counters(result.stdout)
    assert (c["journals added"], c["errors"]) == (1, 2)
    loop = os.strerror(errno.ELOOP)
    assert sorted(result.stderr.splitlines()) == [
        f"error: {root.resolve() / '2025-04-02_Journal.md'}: Failed to open journal file: {loop}",
        f"error: {root.resolve() / 'charts'}: {loop}; not searched"]


def test_watch_prints_only_the_runs_that_change_something(work):
    root = write_tree(work / "watched")
    db = work / "watched.db"
    process = subprocess.Popen([sys.executable, "-m", "zuziz", "ingest", str(root), "--db",
                                str(db), "--no-charts", "--watch", "0.2"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=work)
    lines = []

    def read_run():
        """The lines up to the end of one printed run."""
        run_lines = []
        while True:
            line = process.stdout.readline()
            assert line, "the watch ended"
            run_lines.append(line)
            if line.startswith("seconds "):
                return run_lines

    first = read_run()
    assert counters("".join(first))["journals added"] == len(JOURNALS)
    # Unchanged runs print nothing; an edit prints the next run, without progress lines.
    time.sleep(1.0)
    edited = root / "2025-03-12_Journal.md"
    edited.write_text(document("Dollar Journal", "bearish", "Copper stocks fell."),
                      encoding="utf-8")
    second = read_run()
    assert not any(line.startswith("[") for line in second)
    c = counters("".join(second))
    assert (c["documents updated"], c["skipped"]) == (1, len(JOURNALS) + len(REPORTS) - 1)
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == 0


# ---------------------------------------------------------------- search

def test_search_modes_and_filters(ingested, work):
    db, _ = ingested
    cases = [
        # (arguments, expected first source name, filters every hit obeys)
        (["Are official reserve managers still accumulating bullion?", "--mode", "vector",
          "--kind", "journal"], "2025-03-13_Journal.md", {"kind": "journal"}),
        (["central banks buying gold", "--mode", "lexical"], "2025-03-13_Journal.md", {}),
        (["solar panel demand", "--mode", "lexical", "--bias", "bearish"],
         "2025-03-11_Journal.md", {"bias": "BEARISH"}),
        (["Did the greenback's strength hurt precious metals?", "--mode", "hybrid",
          "--kind", "journal", "--from", "2025-03-11", "--to", "2025-03-13", "--bias",
          "BEARISH"], "2025-03-12_Journal.md", {"kind": "journal", "bias": "BEARISH"}),
        (["gold outlook", "--fusion", "combmnz", "--asset", "GOLD"], "GOLD.png",
         {"asset": "GOLD"}),
    ]
    for args, first, filters in cases:
        hits = search(db, *args, cwd=work)
        assert hits, args
        assert pathlib.Path(hits[0]["source"]).name == first, (args, hits[0])
        assert [h["rank"] for h in hits] == list(range(1, len(hits) + 1))
        assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
        for h in hits:
            assert {k: h[k] for k in filters} == filters, (args, h)
            if "--from" in args:
                assert "2025-03-11" <= h["date"] <= "2025-03-13"


def test_rerank_rescores_passages_by_their_closest_sentence(ingested, work):
    db, _ = ingested
    question = "Which metal weakened as factories ordered less?"
    for mode in ("hybrid", "vector", "lexical"):
        hits = search(db, question, "--mode", mode, "--rerank", "-k", "3", cwd=work)
        assert 0 < len(hits) <= 3
        if mode != "lexical":  # the lexical side may not find it at all
            assert pathlib.Path(hits[0]["source"]).name == "2025-03-11_Journal.md", hits[0]
        assert [h["rank"] for h in hits] == list(range(1, len(hits) + 1))
        scored = [h["score"] for h in hits if h["kind"] != "chart"]
        assert scored == sorted(scored, reverse=True)
        for h in hits:
            if h["kind"] != "chart":  # the snippet is one whole sentence of the document
                assert h["snippet"] in pathlib.Path(h["source"]).read_text(encoding="utf-8")
    best = search(db, question, "--rerank", "-k", "1", cwd=work)[0]
    assert best["snippet"] in (  # a sentence of the fact, not the title or figures line
        "Factory orders fell for a third month and solar panel makers cut their purchases.",
        "Silver slid below its 50-day average on weak industrial demand.")
    table = run("search", question, "--db", db, "--rerank", cwd=work)
    assert table.returncode == 0 and "2025-03-11_Journal.md" in table.stdout.splitlines()[1]
    refused = run("search", "--image", work / "out" / "charts" / "GOLD.png", "--db", db,
                  "--rerank", cwd=work)
    assert refused.returncode == 2 and "--rerank" in refused.stderr


def test_search_json_lines_and_table(ingested, work):
    db, _ = ingested
    hits = search(db, "gold", "--mode", "hybrid", "-k", "3", cwd=work)
    assert len(hits) == 3
    assert set(hits[0]) == {"rank", "score", "date", "kind", "asset", "bias", "title",
                            "source", "passage", "snippet", "ids"}
    assert len({h["source"] for h in hits}) == 3  # documents, not passages
    titles = {pathlib.Path(h["source"]).name: h["title"] for h in hits}
    for name, title in titles.items():
        if name in JOURNALS:
            assert title == JOURNALS[name][0]

    per_date = search(db, "gold silver metals", "--one-per-date", "-k", "10", cwd=work)
    dates = [h["date"] for h in per_date]
    assert len(dates) == len(set(dates))

    table = run("search", "central banks gold", "--db", db, "--mode", "lexical", "-k", "2",
                cwd=work)
    assert table.returncode == 0
    lines = table.stdout.splitlines()
    # One line per document: its path, date and the passage that matched.
    assert lines[0].split() == ["rank", "score", "date", "kind", "source", "snippet"]
    first = lines[1].split()
    assert first[0] == "1" and first[2] == "2025-03-13" and first[3] == "journal"
    assert pathlib.Path(first[4]).name == "2025-03-13_Journal.md"
    assert "Central banks added another sixty tonnes" in lines[1]
    assert len(lines) == 3


def test_image_search_finds_the_chart_that_looks_alike(ingested, work):
    db, _ = ingested
    query = work / "query.png"
    query.write_bytes(png((208, 172, 60), size=16))  # gold-ish, at another size
    hits = search(db, "--image", query, cwd=work)
    assert [pathlib.Path(h["source"]).name for h in hits][0] == "GOLD.png"
    assert {h["kind"] for h in hits} == {"chart"} and len(hits) == len(CHARTS)
    assert hits[0]["asset"] == "GOLD" and hits[0]["ids"] and hits[0]["passage"] is None
    assert search(db, "--image", query, "--asset", "SILVER", cwd=work)[0]["asset"] == "SILVER"

    table = run("search", "--image", query, "--db", db, cwd=work)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["rank", "score", "date", "asset", "source"]
    first = lines[1].split()  # a chart's file name carries no date here: that column is blank
    assert first[0] == "1" and first[-2:] == ["GOLD", str(work / "out" / "charts" / "GOLD.png")]


def test_text_search_lists_chart_hits_apart(ingested, work):
    db, _ = ingested
    hits = search(db, "gold outlook", "--mode", "vector", "-k", "20", cwd=work)
    charts = [h for h in hits if h["kind"] == "chart"]
    assert len(charts) == len(CHARTS) and len(hits) == FILES

    lines = run("search", "gold outlook", "--db", db, "--mode", "vector", "-k", "20",
                cwd=work).stdout.splitlines()
    split = lines.index("charts:")
    assert lines[0].split() == ["rank", "score", "date", "kind", "source", "snippet"]
    assert len(lines[1:split]) == FILES - len(CHARTS)
    assert all(line.split()[3] != "chart" for line in lines[1:split])
    assert lines[split + 1].split() == ["rank", "score", "date", "asset", "source"]
    assert sorted(int(line.split()[0]) for line in lines[split + 2:]) == sorted(
        h["rank"] for h in charts)
    assert {pathlib.Path(line.split()[-1]).name for line in lines[split + 2:]} == set(CHARTS)


def test_a_database_refuses_a_text_encoder_other_than_the_one_that_filled_it(ingested, work):
    db, _ = ingested
    assert json.loads((db / "encoders.json").read_text()) == {
        "image": {"dimension": 512, "name": "ChartThumbnail"},
        "text": {"dimension": 384, "name": "all-MiniLM-L6-v2"}}
    # The same directory as if another model had filled it.
    other = work / "db-other-model"
    shutil.copytree(db, other, ignore=shutil.ignore_patterns("LOCK"))
    (other / "encoders.json").write_text(json.dumps(
        {"text": {"dimension": 768, "name": "other-model"}}, indent=2))
    recorded = (other / "encoders.json").read_bytes()
    result = run("search", "gold outlook", "--db", other, "--mode", "vector", cwd=work)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == (
        "zuziz search: failed: Encoder mismatch: the texts of this database were embedded by "
        "other-model (768 floats), not by all-MiniLM-L6-v2 (384 floats); set the encoder it "
        "was filled with, or fill a new database\n")
    assert (other / "encoders.json").read_bytes() == recorded
    # The lexical side needs no encoder and still answers.
    assert search(other, "gold", "--mode", "lexical", cwd=work)


def test_a_reader_that_goes_away_ends_the_output_quietly(ingested, work):
    db, _ = ingested
    # `zuziz search ... | head -0`: the pipe is closed before anything is written.
    process = subprocess.Popen([sys.executable, "-m", "zuziz", "search", "gold", "--db", str(db)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
    process.stdout.close()
    assert process.stderr.read() == b""
    assert process.wait(timeout=120) == 1


# ---------------------------------------------------------------- stats, export, compact

def test_stats(ingested, work):
    db, _ = ingested
    result = run("stats", "--db", db, "--json", cwd=work)
    assert result.returncode == 0, result.stderr
    stats = json.loads(result.stdout)
    assert stats["records"] == FILES
    assert stats["kinds"] == {"journal": 4, "chart": 2, "weekly_rundown": 1, "premarket": 1}
    assert stats["dates"] == {"count": 6, "first": "2025-03-09", "last": "2025-03-14"}
    assert stats["index"]["vectors"] == FILES and stats["index"]["dimension"] == 512
    assert stats["lexical"]["documents"] == len(JOURNALS) + len(REPORTS)
    assert stats["files"]["lexical.bm25"] == (db / "lexical.bm25").stat().st_size
    assert {"config.json", "vectors.bin", "index.hnsw", "metadata.jsonl"} <= set(stats["files"])

    text = run("stats", "--db", db, cwd=work).stdout
    assert f"records    {FILES}" in text
    assert "dates      2025-03-09 .. 2025-03-14 (6 dates)" in text


def test_export_and_compact(ingested, tree, work):
    db, _ = ingested
    out = work / "training.jsonl"
    result = run("export", "--db", db, out, cwd=work)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    root = tree.resolve()
    assert sorted(line["source"] for line in lines) == sorted(
        [str(root / n) for n in JOURNALS] + [str(root / "reports" / n) for n in REPORTS]
        + [str(root / "charts" / n) for n in CHARTS])
    assert result.stdout == f"exported {FILES} records to {out}\n"

    result = run("compact", "--db", db, cwd=work)
    assert result.returncode == 0, result.stderr
    assert search(db, "central banks", "--mode", "lexical", cwd=work)[0]["date"] == "2025-03-13"


# ---------------------------------------------------------------- mistakes a person can correct

def test_mistakes_are_one_line_exit_2_and_write_nothing(tree, work):
    place = work / "mistakes"
    place.mkdir()
    db = place / "plain.db"
    other_dimension = place / "db384"
    config = zuziz.DatabaseConfig()
    config.path, config.dimension = other_dimension, 384
    small = zuziz.VectorDatabase(config)
    small.init()
    del small
    plain = zuziz.rozaze_verudu_vo(str(place / "plain.db"))
    del plain
    (place / "notes").mkdir()
    (place / "notes" / "todo.txt").write_text("not a database\n")

    cases = [
        ("missing tree", ["ingest", place / "no-such-tree", "--db", place / "new.db"]),
        ("bad date", ["ingest", tree, "--db", place / "new.db", "--since", "2025-02-30"]),
        ("bad search date", ["search", "gold", "--db", db, "--from", "March"]),
        ("from after to", ["search", "gold", "--db", db, "--from", "2025-03-14", "--to",
                           "2025-03-01"]),
        ("other dimension", ["ingest", tree, "--db", other_dimension]),
        ("other dimension search", ["search", "gold", "--db", other_dimension]),
        ("not a database", ["ingest", tree, "--db", place / "notes"]),
        ("no database", ["stats", "--db", place / "no-db"]),
        ("no lexical index", ["search", "gold", "--db", place / "plain.db", "--mode", "lexical"]),
        ("export directory", ["export", "--db", db, place / "missing" / "out.jsonl"]),
        ("unknown kind", ["search", "gold", "--db", db, "--kind", "novel"]),
        ("bad k", ["search", "gold", "--db", db, "-k", "0"]),
        ("no question", ["search", "--db", db]),
        ("question and image", ["search", "gold", "--image", place / "notes" / "todo.txt",
                                "--db", db]),
        ("missing image", ["search", "--image", place / "none.png", "--db", db]),
        ("image lexical", ["search", "--image", place / "notes" / "todo.txt", "--db", db,
                           "--mode", "lexical"]),
        ("image not an image", ["search", "--image", place / "notes" / "todo.txt", "--db",
                                place / "plain.db"]),
    ]
    before = snapshot(place)
    for name, args in cases:
        result = run(*args, cwd=place)
        assert result.returncode == 2, (name, result.stderr)
        assert result.stdout == "", name
        assert len(result.stderr.splitlines()) == 1, (name, result.stderr)
        assert snapshot(place) == before, name
    assert not (place / "new.db").exists()


def test_a_locked_database_is_refused(work):
    db = work / "locked.db"
    holder = zuziz.rozaze_verudu_vo(str(db))
    try:
        try:
            second = zuziz.open_database(str(db))
        except RuntimeError:
            second = None
        if second is not None:
            del second
            pytest.skip("this build does not lock database directories")
        before = snapshot(db)
        for args in (["stats", "--db", db], ["search", "gold", "--db", db, "--mode", "vector"],
                     ["compact", "--db", db]):
            result = run(*args, cwd=work)
            assert result.returncode == 2, (args, result.stderr)
            assert len(result.stderr.splitlines()) == 1, result.stderr
            assert str(db) in result.stderr
        assert snapshot(db) == before
    finally:
        del holder
