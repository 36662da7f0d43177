"""A tour of the zuziz ingest pipeline from Python.

Writes a small workflow output tree in a temporary directory (dated journals
with market figures and a bias, reports of several kinds, chart images),
creates a database beside it and runs the ingest pipeline over the tree:
a full run, a second run (nothing was stored, so every file is tried again),
and a run limited by date. It prints the counters, every error entry and every
figure warning, then hands each file to the pipeline's direct operation and
prints the outcome.

This build has no text or image encoder, so every add is refused with the
database's message; the run records that per file and goes on.

    python demo/ingest_demo.py
"""

import os
import pathlib
import struct
import subprocess
import tempfile
import zlib

import zuziz

JOURNALS = {
    "2025-03-12_Journal.md": ("Gold Journal: breakout watch", 2612.40, 30.85, 103.9, 15.2, 4.18, "bullish"),
    "2025-03-13_Journal.md": ("Gold Journal: range day", 2634.10, 31.02, 104.3, 14.6, 4.22, "neutral"),
    "2025-03-14_Journal.md": ("Gold Journal: new high", 2650.50, 31.40, 104.2, 14.1, 4.25, "bullish"),
}

REPORTS = {
    "2025-03-14_weekly_rundown.md": "# Weekly Rundown\n\nGold: $2,650 | Bias: bullish\n\n"
                                    "## Summary\nA strong week for metals.\n\n## Levels\n- 2600\n",
    "2025-03-01_GOLD_3m.md": "# Three-Month View\n\nGSR: 84.5 | Bias: bearish\n\n"
                             "## Executive Summary\nRatio mean-reverts.\n",
    "notes.md": "# Economic Calendar\n\nCPI on Wednesday, FOMC on Thursday.\n",
    # "Gold, silver" captures only "," after "Gold": the run leaves the gold
    # figure out and says so in its warnings; a direct call still fails.
    "2025-03-10_premarket.md": "# Pre-market\n\nGold, silver and copper open flat.\n",
}

CHARTS = ["GOLD.png", "SILVER.png", "weekly_GOLD.png"]


def journal_text(title, gold, silver, dxy, vix, ten_year, bias):
    return (
        f"# {title}\n\n"
        f"Gold: ${gold:,.2f} | Silver: ${silver:.2f} | GSR: {gold / silver:.1f} | "
        f"DXY: {dxy} | VIX: {vix} | 10Y: {ten_year}% | Bias: {bias}\n\n"
        "## Summary\nBuyers defended the overnight low and pushed into the close.\n\n"
        "## Levels\n- Support 2600\n- Resistance 2680\n\n"
        "![GOLD daily](charts/GOLD.png)\n"
    )


def tiny_png(red, green, blue):
    """A valid 1x1 RGB PNG."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    pixels = zlib.compress(bytes([0, red, green, blue]))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def write_tree(root):
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    for name, fields in JOURNALS.items():
        (root / name).write_text(journal_text(*fields), encoding="utf-8")
    for name, text in REPORTS.items():
        (root / "reports" / name).write_text(text, encoding="utf-8")
    for i, name in enumerate(CHARTS):
        (root / "charts" / name).write_bytes(tiny_png(200, 160 + 20 * i, 40))
    # Not collected: lower-case "journal" in the root, a non-markdown report.
    (root / "2025-03-11_journal.md").write_text("# ignored\n", encoding="utf-8")
    (root / "reports" / "readme.txt").write_text("ignored\n", encoding="utf-8")


def show_tree(root):
    print(f"output tree: {root}")
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        print(f"  {str(path.relative_to(root)):<38} {path.stat().st_size:>6} bytes")


def show_run(title, stats, root):
    print(f"\n{title}")
    print(f"  {stats!r}")
    print(f"  journals_added={stats.journals_added} charts_added={stats.charts_added} "
          f"reports_added={stats.reports_added} skipped={stats.skipped} errors={stats.errors}")
    for entry in stats.error_messages:
        path, _, message = entry.rpartition(": ")
        print(f"  - {str(pathlib.Path(path).relative_to(root)):<38} {message}")
    for entry in stats.warnings:
        path, _, message = entry.partition(": ")
        print(f"  ! {str(pathlib.Path(path).relative_to(root)):<38} {message}")


def direct_call(pipeline, path):
    """The operation ingest() would choose for this file name, called directly."""
    name = path.name.lower()
    if "journal" in name:
        operation = pipeline.ingest_journal
    elif name.endswith(".png") and "weekly" not in name:
        operation = pipeline.ingest_chart
    else:
        operation = pipeline.ingest_report
    try:
        return operation.__name__, f"id {operation(str(path))}"
    except ValueError as error:
        return operation.__name__, f"ValueError: {error}"
    except IndexError as error:
        return operation.__name__, f"IndexError: {error}"
    except RuntimeError as error:
        return operation.__name__, f"RuntimeError: {error}"


def main():
    with tempfile.TemporaryDirectory(prefix="ingest_demo_") as tmp:
        tmp = pathlib.Path(tmp)
        root = tmp / "vovedu_output"
        write_tree(root)
        show_tree(root)

        db = zuziz.rozaze_verudu_vo(str(tmp / "db"))
        pipeline = zuziz.RodadoZezeda(db)

        config = zuziz.IngestConfig()
        config.vovedu_output = root
        show_run("run 1: the whole tree", pipeline.ingest(config), root)
        show_run("run 2: again (nothing was stored, so nothing is skipped)",
                 pipeline.ingest(config), root)

        config.since_date = "2025-03-13"
        config.include_charts = False
        show_run("run 3: since 2025-03-13, without charts", pipeline.ingest(config), root)
        print(f"\nlast_stats(): {pipeline.last_stats()!r}")

        print("\nper file, the pipeline's direct operation:")
        files = sorted(root.glob("*Journal.md")) + sorted((root / "charts").glob("*.png")) + \
            sorted((root / "reports").glob("*.md"))
        for path in files:
            operation, outcome = direct_call(pipeline, path)
            print(f"  {str(path.relative_to(root)):<38} {operation:<15} {outcome}")
        print(f"\ndatabase size after ingest: {len(db)} vectors")

        # The module offers no parser of its own; the C++ demonstration built
        # beside it prints what the parser reads from each collected file.
        parse_demo = os.environ.get("VDB_DEMO_BIN")
        if parse_demo:
            print("\nper file, what the markdown parser reads (C++):")
            subprocess.run([os.path.join(parse_demo, "ingest_parse_demo"), str(root)], check=True)


if __name__ == "__main__":
    main()
