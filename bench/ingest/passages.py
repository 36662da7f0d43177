"""Passage ingest with MiniLM: throughput, the encoder's share, two cores
against one, and memory per input byte.

1. A tree of real prose: every document of the retrieval corpus
   (bench/retrieval/corpus.py: reference topics and module docstrings of the
   installed Python) written as a journal or a report with a figures line.
   It is ingested as `zuziz ingest` does it (zuziz.cli.Ingester: passages,
   the lexical index, a sync), into a new database each time, once on one
   core (the process pinned to it, one encoder call at a time) and once on
   two (two encoder calls at once, `IngestConfig.embed_threads`), MiniLM with
   one thread per call. For each: passages per second (wall), word pieces
   per CPU second of the whole process, and the share of wall time spent
   outside the encoder's calls.
2. Two cores against one: the wall-time ratio, which means something only on
   a quiet machine (the load is printed), and an estimate that holds on a
   shared one: the one-core run's CPU time over the two-core run's critical
   path, which is its CPU time outside the encoder plus, for each wave of
   encoder calls that ran together, the longest call (thread CPU time).
3. Peak resident memory of `zuziz ingest` itself (a child process, MiniLM
   and the chart encoder loaded, every core) over the same tree: the
   process's peak, and its peak per input MB.
4. Memory: one markdown file of real prose (the corpus repeated) of 50 MB
   (--quick: 5 MB) ingested as passages by the library's pipeline, in a
   child process, with an encoder that costs nothing (random vectors), so
   that what is measured is ours: growth of the peak resident memory during
   the run, per input byte.

Prints `ingest: passages_per_s=... pieces_per_cpu_s=... outside_encoder=...
two_core_speedup=... two_core_wall=... peak_rss_mb=... peak_rss_mb_per_input_mb=...
bytes_per_input_byte=...` last.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import threading
import time

# Tokenization on the calling thread, so that a call's thread CPU time is all of it.
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import zuziz  # noqa: E402
from zuziz import cli  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "retrieval"))
import corpus as corpus_module  # noqa: E402

FIGURES = ("Gold: $2,650.50 | Silver: $31.20 | GSR: 84.9 | DXY: 104.10 | VIX: 17.5 | "
           "10Y: 4.21% | Bias: {bias}")
REPORT_KINDS = ("weekly_rundown", "3m_report", "monthly_report", "premarket")


def markdown(title: str, text: str, bias: str) -> str:
    return f"# {title}\n\n{FIGURES.format(bias=bias)}\n\n{text}\n"


def write_tree(root: pathlib.Path, docs: list) -> int:
    (root / "reports").mkdir(parents=True)
    total = 0
    for i, doc in enumerate(docs):
        day = f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}"
        text = markdown(doc.title, doc.text, ("bullish", "bearish", "neutral")[i % 3])
        if i % 2 == 0:
            path = root / f"{day}_{i:04d}_Journal.md"
        else:
            path = root / "reports" / f"{day}_{i:04d}_{REPORT_KINDS[i % len(REPORT_KINDS)]}.md"
        path.write_text(text, encoding="utf-8")
        total += len(text.encode("utf-8"))
    return total


class TimedEncoder:
    """MiniLM, recording each call: wall interval, thread CPU seconds, texts."""

    dimension = 384

    def __init__(self, model) -> None:
        self.model = model
        self.lock = threading.Lock()
        self.calls: list[tuple[float, float, float]] = []
        self.texts: list[str] = []

    def __call__(self, texts):
        wall, cpu = time.perf_counter(), time.thread_time()
        try:
            return self.model(texts)
        finally:
            spent = time.thread_time() - cpu
            with self.lock:
                self.calls.append((wall, time.perf_counter(), spent))
                self.texts.extend(texts)

    def pieces(self) -> int:
        """Word pieces the model read ([CLS] and [SEP] included, cut at 256)."""
        tokenizer = self.model._tokenizer
        return sum(min(sum(e.attention_mask), self.model.max_tokens)
                   for e in tokenizer.encode_batch(self.texts))


def waves(calls: list[tuple[float, float, float]]) -> list[list[tuple[float, float, float]]]:
    """Groups calls whose wall intervals overlap (the calls of one wave)."""
    groups: list[list[tuple[float, float, float]]] = []
    end = -1.0
    for call in sorted(calls):
        if groups and call[0] < end:
            groups[-1].append(call)
            end = max(end, call[1])
        else:
            groups.append([call])
            end = call[1]
    return groups


def union_seconds(calls: list[tuple[float, float, float]]) -> float:
    return sum(max(c[1] for c in group) - min(c[0] for c in group) for group in waves(calls))


def ingest_run(tree: pathlib.Path, workdir: pathlib.Path, cores: int, model) -> dict:
    """One `zuziz ingest` of the tree into a new database, on `cores` cores."""
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0) | ALL_CORES)[:cores]))
    db_dir = workdir / f"db{cores}_{time.monotonic_ns()}"
    encoder = TimedEncoder(model)
    db = zuziz.rozaze_verudu_vo(str(db_dir))
    db.set_text_encoder(encoder)
    engine = zuziz.BM25Engine()
    ingester = cli.Ingester(db, engine, db_dir, tree, passages=True, remove_missing=True)
    ingester.config.embed_threads = cores
    wall, cpu = time.perf_counter(), time.process_time()
    stats, warnings = ingester.run()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    os.sched_setaffinity(0, ALL_CORES)
    assert stats.errors == 0 and not warnings, (stats.error_messages, warnings)
    encoder_cpu = sum(c[2] for c in encoder.calls)
    serial = cpu - encoder_cpu
    critical = serial + sum(max(c[2] for c in group) for group in waves(encoder.calls))
    result = {
        "cores": cores, "wall": wall, "cpu": cpu, "passages": stats.passages_added,
        "documents": stats.journals_added + stats.reports_added, "calls": len(encoder.calls),
        "encoder_cpu": encoder_cpu, "encoder_wall": union_seconds(encoder.calls),
        "critical": critical, "pieces": encoder.pieces(),
        "lexical": engine.document_count(),
    }
    db.close()
    return result


MEMORY_CHILD = r"""
import json, os, resource, sys
import numpy as np
import zuziz

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0

tree, db_dir = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(1)
db = zuziz.rozaze_verudu_vo(db_dir)
db.set_text_encoder(lambda texts: rng.standard_normal((len(texts), 384)).astype(np.float32),
                    dimension=384)
config = zuziz.IngestConfig()
config.vovedu_output = tree
config.passages = True
before = rss("VmRSS")
stats = zuziz.RodadoZezeda(db).ingest(config)
peak = rss("VmHWM")
after = rss("VmRSS")
assert stats.errors == 0, stats.error_messages
print(json.dumps({"before": before, "peak": peak, "after": after,
                  "passages": stats.passages_added, "vectors": db.size()}))
"""


def memory_run(workdir: pathlib.Path, docs: list, megabytes: int) -> dict:
    tree = workdir / "big"
    tree.mkdir()
    chunks = [markdown(d.title, d.text, "neutral") for d in docs]
    target = megabytes * 1_000_000
    path = tree / "2025-06-02_Journal.md"
    size = 0
    with open(path, "w", encoding="utf-8") as f:
        while size < target:
            for chunk in chunks:
                f.write(chunk)
                size += len(chunk.encode("utf-8"))
                if size >= target:
                    break
    start = time.perf_counter()
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(tree), str(workdir / "bigdb")],
                           capture_output=True, text=True, check=False)
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        raise SystemExit(f"memory run failed:\n{child.stderr}")
    import json
    result = json.loads(child.stdout.splitlines()[-1])
    result.update(size=size, seconds=seconds)
    return result


def command_run(tree: pathlib.Path, workdir: pathlib.Path) -> dict:
    """`zuziz ingest TREE --db DIR` in a child process under /usr/bin/time: its
    peak resident memory and its times. (The kernel counts a child's peak from
    the process it was forked from, so the figure comes from a small parent.)"""
    report = workdir / f"time_{time.monotonic_ns()}.txt"
    wall = time.perf_counter()
    child = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", str(report),
                            sys.executable, "-m", "zuziz", "ingest", str(tree), "--db",
                            str(workdir / f"cli_db_{time.monotonic_ns()}")],
                           capture_output=True, text=True, check=False)
    wall = time.perf_counter() - wall
    if child.returncode != 0:
        raise SystemExit(f"zuziz ingest failed:\n{child.stderr}")
    kib, user, system = report.read_text().split()[-3:]
    return {"peak": int(kib) * 1024, "wall": wall, "cpu": float(user) + float(system)}


ALL_CORES = set(os.sched_getaffinity(0))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", type=pathlib.Path, required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--summary-prefix", default="",
                        help="figures to put first on the summary line")
    args = parser.parse_args()
    docs = corpus_module.load_corpus()
    megabytes = 50
    if args.quick:
        docs = sorted(docs, key=lambda d: d.doc_id)[::4]
        megabytes = 5
    tree = args.workdir / "tree"
    size = write_tree(tree, docs)
    words = sum(len(d.text.split()) for d in docs)
    print(f"ingest passages: {len(docs)} documents of real prose, {words} words, "
          f"{size / 1e6:.2f} MB; {len(ALL_CORES)} cores; load "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))

    from zuziz.encoders import MiniLM
    model = MiniLM(threads=1)
    model(["warm up"])
    runs = {}
    for cores in (1, 2):
        if cores > len(ALL_CORES):
            continue
        r = runs[cores] = ingest_run(tree, args.workdir, cores, model)
        print(f"  {cores} core(s): {r['documents']} documents, {r['passages']} passages, "
              f"{r['pieces']} word pieces in {r['calls']} encoder calls; wall {r['wall']:.1f} s, "
              f"CPU {r['cpu']:.1f} s (encoder {r['encoder_cpu']:.1f} s); "
              f"{r['passages'] / r['wall']:.1f} passages/s, "
              f"{r['pieces'] / r['cpu']:.0f} word pieces per CPU s; outside the encoder: "
              f"{100 * (1 - r['encoder_wall'] / r['wall']):.1f} % of wall, "
              f"{100 * (1 - r['encoder_cpu'] / r['cpu']):.1f} % of CPU; "
              f"critical path {r['critical']:.1f} s; lexical {r['lexical']} passages")
    one = runs[1]
    two = runs.get(2)
    speedup = one["cpu"] / two["critical"] if two else float("nan")
    wall_speedup = one["wall"] / two["wall"] if two else float("nan")
    print(f"  two cores against one: {speedup:.2f}x by CPU critical path, "
          f"{wall_speedup:.2f}x by wall (load "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()) + ")")

    (args.workdir / "empty").mkdir()
    fixed_mb = command_run(args.workdir / "empty", args.workdir)["peak"] / 1e6
    command = command_run(tree, args.workdir)
    peak_mb = command["peak"] / 1e6
    print(f"  zuziz ingest of the tree (child process, every core): peak resident "
          f"{peak_mb:.0f} MB, {peak_mb / (size / 1e6):.0f} MB per input MB ({fixed_mb:.0f} MB "
          f"for an empty tree, the encoders loaded: {(peak_mb - fixed_mb) / (size / 1e6):.0f} "
          f"MB per input MB above it); wall {command['wall']:.1f} s, CPU {command['cpu']:.1f} s")

    mem = memory_run(args.workdir, docs, megabytes)
    growth = mem["peak"] - mem["before"]
    per_byte = growth / mem["size"]
    print(f"  one {mem['size'] / 1e6:.0f} MB markdown file, random-vector encoder: "
          f"{mem['passages']} passages in {mem['seconds']:.0f} s; resident before "
          f"{mem['before'] / 1e6:.0f} MB, peak {mem['peak'] / 1e6:.0f} MB, after "
          f"{mem['after'] / 1e6:.0f} MB: {per_byte:.2f} bytes of peak growth per input byte "
          f"(vectors alone: {mem['vectors'] * 512 * 4 / mem['size']:.2f})")
    best = two or one
    prefix = args.summary_prefix + " " if args.summary_prefix else ""
    print(f"ingest: {prefix}passages_per_s={best['passages'] / best['wall']:.1f} "
          f"pieces_per_cpu_s={best['pieces'] / best['cpu']:.0f} "
          f"outside_encoder={1 - best['encoder_wall'] / best['wall']:.3f} "
          f"two_core_speedup={speedup:.2f} two_core_wall={wall_speedup:.2f} "
          f"peak_rss_mb={peak_mb:.0f} peak_rss_mb_per_input_mb={peak_mb / (size / 1e6):.0f} "
          f"bytes_per_input_byte={per_byte:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
