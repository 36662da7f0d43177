"""Embedding cost with zuziz.encoders.MiniLM and the database's share of it.

1. texts_per_s: MiniLM with one thread on short generated sentences
   (6-14 words), best of several rounds.
2. add_texts_overhead: the same sentences added with `add_texts` to a
   database whose text encoder is MiniLM wrapped in a timer; (time of the
   call - time spent inside the encoder) / time inside the encoder, the
   median of the rounds.
3. ingest_files_per_s: one ingest run over the demo's workflow tree
   (demo/workflow_tree.py) with MiniLM and ChartThumbnail set.

Times are CPU seconds of the calling thread (`time.thread_time`): ONNX Runtime
with one thread runs on the caller, and the machine is shared.
"""

import argparse
import pathlib
import random
import statistics
import sys
import time

import zuziz
from zuziz.encoders import ChartThumbnail, MiniLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import workflow_tree  # noqa: E402

SUBJECTS = ["Gold", "Silver", "The dollar", "Yields", "The VIX", "Copper", "Miners", "Bullion ETFs",
            "Central banks", "The Fed", "Traders", "Asian buyers"]
VERBS = ["rallied", "slipped", "held steady", "bought the dip", "sold into strength", "reversed",
         "broke out", "stalled", "added exposure", "cut positions"]
TAILS = ["after the CPI print", "ahead of the FOMC", "as real yields fell", "on heavy volume",
         "near the bias line", "below resistance", "in thin trading", "on safe-haven demand",
         "while the dollar firmed", "into the London fix", "despite ETF outflows", "for a third day"]


class TimedEncoder:
    """Forwards to an encoder and adds up the thread CPU time spent inside it."""

    def __init__(self, encoder):
        self.encoder = encoder
        self.dimension = encoder.dimension
        self.seconds = 0.0
        self.calls = 0

    def __call__(self, texts):
        start = time.thread_time()
        try:
            return self.encoder(texts)
        finally:
            self.seconds += time.thread_time() - start
            self.calls += 1


def short_sentences(count, seed=3):
    rng = random.Random(seed)
    return [f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(TAILS)}." for _ in range(count)]


def texts_per_second(encoder, texts, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.thread_time()
        encoder(texts)
        best = min(best, time.thread_time() - start)
    return len(texts) / best, best


def add_overhead(encoder, texts, workdir, rounds):
    overheads = []
    for round_ in range(rounds):
        db = zuziz.rozaze_verudu_vo(str(workdir / f"add{round_}"))
        timed = TimedEncoder(encoder)
        db.set_text_encoder(timed)
        records = []
        for i in range(len(texts)):
            m = zuziz.Metadata()
            m.type, m.date = zuziz.Journal, f"2025-03-{1 + i % 28:02d}"
            records.append(m)
        start = time.thread_time()
        db.add_texts(texts, records)
        total = time.thread_time() - start
        assert len(db) == len(texts)
        overheads.append((total - timed.seconds) / timed.seconds)
        del db
    return statistics.median(overheads), overheads


def ingest_rate(encoder, workdir):
    root = workdir / "tree"
    workflow_tree.write_tree(root)
    db = zuziz.rozaze_verudu_vo(str(workdir / "ingest"))
    db.set_text_encoder(encoder)
    db.set_image_encoder(ChartThumbnail())
    config = zuziz.IngestConfig()
    config.vovedu_output = root
    start = time.thread_time()
    stats = zuziz.RodadoZezeda(db).ingest(config)
    seconds = time.thread_time() - start
    stored = stats.journals_added + stats.charts_added + stats.reports_added
    return stored / seconds, stats, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", type=pathlib.Path, required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    count, rounds = (256, 3) if args.quick else (1024, 5)

    encoder = MiniLM(threads=1)
    texts = short_sentences(count)
    encoder(texts[:32])  # first run allocates
    rate, best = texts_per_second(encoder, texts, rounds)
    print(f"embed: MiniLM, 1 thread, batch {encoder.batch_size}: {count} short sentences in {best:.3f} s "
          f"(best of {rounds}) = {rate:.0f} texts/s")

    overhead, overheads = add_overhead(encoder, texts, args.workdir, rounds)
    print(f"embed: add_texts of {count} sentences, database share over the encoder's time: "
          + " ".join(f"{o:.4f}" for o in overheads) + f" (median {overhead:.4f})")

    files_rate, stats, seconds = ingest_rate(encoder, args.workdir)
    print(f"embed: ingest of the demo tree: {stats!r} skipped={stats.skipped} in {seconds:.2f} s "
          f"= {files_rate:.1f} files/s")
    for entry in stats.error_messages:
        print(f"embed:   error entry: {entry}")

    print(f"embed: texts_per_s={rate:.0f} add_texts_overhead={overhead:.4f} "
          f"ingest_files_per_s={files_rate:.1f}")


if __name__ == "__main__":
    main()
