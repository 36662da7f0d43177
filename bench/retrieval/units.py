"""Which units the encoder should see: the ingest's passages against smaller units.

    python bench/retrieval/units.py --workdir DIR [--sets NAME,...] [--quick]

For every labelled set (the Python corpus "python-docs" and sets.py's), the
tree is ingested as `zuziz ingest` does (zuziz.cli.Ingester), once with
200-word windows cut by words alone (what the command line did) and once
with the windows also bounded by MiniLM's word pieces (what it does now), and
the questions are asked through zuziz.search_documents in the vector,
lexical and hybrid modes.

Beside the passages, smaller units are embedded from the same documents and
each document is ranked by its best unit (exact cosine over the units):

- "sentences": one vector per sentence;
- "3-sentence windows": windows of three sentences, one sentence apart;
- "sentences + windows": both;
- "passages + sentences": the piece-bounded passages and the sentences.

The lexical side stays the passages' BM25 (the passage around a unit is
what is shown and what the words match), so the hybrid figure of a unit is
the reciprocal-rank fusion of the unit ranking with the lexical mode's
document ranking, next to the same fusion over the passages' exact ranking
("passages (exact)"): the comparison of units is made under one fusion.

Costs per unit: vectors per MB of text, MiniLM CPU seconds per MB
(thread time of the encoder), index memory of a zuziz database holding the
vectors (stats().memory_usage_bytes, 384 floats, HNSW) per MB of text, and
CPU milliseconds per query of that database (k = 40, over-fetching for 10
documents).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import corpus as corpus_module  # noqa: E402
import scoring  # noqa: E402
import sets as sets_module  # noqa: E402

import zuziz  # noqa: E402
from zuziz import cli  # noqa: E402
from zuziz.encoders import MiniLM  # noqa: E402

TOP = 10
# A sentence ends after ., ! or ? before a capital, a digit or a quote, and
# at a blank line or a line that opens a markdown block.
_SENTENCE_END = re.compile(r"(?<=[.!?])[\"')\]]*\s+(?=[A-Z0-9\"'(\[])|\n\s*\n|\n(?=\s*(?:#|[-*+] |\||\d+[.)] ))")


def sentences(text: str) -> list[str]:
    return [s.strip() for s in _SENTENCE_END.split(text) if s and re.search(r"\w", s)]


def windows(items: list[str], size: int = 3) -> list[str]:
    if len(items) <= size:
        return [" ".join(items)] if items else []
    return [" ".join(items[i:i + size]) for i in range(len(items) - size + 1)]


class Timed:
    """MiniLM with a per-run cache and the thread CPU it spends."""

    def __init__(self, model: MiniLM, cache: dict[str, np.ndarray]) -> None:
        self.model, self.cache, self.cpu = model, cache, 0.0
        self.dimension = model.dimension
        self.max_tokens = model.max_tokens
        self.count_pieces = model.count_pieces

    def __call__(self, texts: list[str]) -> np.ndarray:
        missing = list(dict.fromkeys(t for t in texts if t not in self.cache))
        if missing:
            start = time.thread_time()
            self.cache.update(zip(missing, self.model(missing)))
            self.cpu += time.thread_time() - start
        return np.stack([self.cache[t] for t in texts]) if texts else np.zeros((0, 384), np.float32)


def ingest(workdir: Path, files: list[tuple[str, str, str]], encoder: Timed, pieces: bool):
    root = workdir / f"tree{len(os.listdir(workdir))}"
    doc_of = {}
    for relative, doc_id, text in files:
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        doc_of[str(path.resolve())] = doc_id
    db_dir = workdir / f"db{len(os.listdir(workdir))}"
    config = zuziz.DatabaseConfig()
    config.path, config.dimension, config.hnsw_ef_search = str(db_dir), cli.DIMENSION, 400
    db = zuziz.VectorDatabase(config)
    db.init()
    db.set_text_encoder(encoder)
    engine = zuziz.BM25Engine()
    ingester = cli.Ingester(db, engine, db_dir, root, passages=True,
                            text_encoder=encoder if pieces else None)
    stats, warnings = ingester.run()
    if stats.errors or warnings:
        raise SystemExit(f"ingest: {stats.error_messages} {warnings}")
    return db, engine, doc_of, stats.passages_added


def rank_modes(db, engine, doc_of, questions) -> dict[str, list[list[str]]]:
    out: dict[str, list[list[str]]] = {"vector": [], "lexical": [], "hybrid": []}
    for q in questions:
        for mode in out:
            try:
                docs = zuziz.search_documents(db, q.question, bench.options(TOP), mode=mode,
                                              engine=engine)
            except RuntimeError:
                docs = []
            out[mode].append([doc_of[d.source_file] for d in docs])
    return out


def unit_ranking(unit_vectors: np.ndarray, unit_docs: list[str], queries: np.ndarray
                 ) -> list[list[str]]:
    scores = queries @ unit_vectors.T
    rankings = []
    for row in scores:
        best: dict[str, float] = {}
        for i in np.argsort(-row)[:2000]:
            best.setdefault(unit_docs[i], float(row[i]))
            if len(best) >= TOP:
                break
        rankings.append(list(best)[:TOP])
    return rankings


def unit_costs(vectors: np.ndarray, questions: np.ndarray, workdir: Path) -> tuple[int, float]:
    """Index memory in bytes and CPU ms per query of a database holding the vectors."""
    config = zuziz.DatabaseConfig()
    config.path, config.dimension = str(workdir / f"u{len(os.listdir(workdir))}"), vectors.shape[1]
    db = zuziz.VectorDatabase(config)
    db.init()
    db.add_vectors(vectors, [zuziz.Metadata() for _ in range(len(vectors))])
    memory = db.stats().memory_usage_bytes
    options = bench.options(4 * TOP)
    start = time.process_time()
    for q in questions:
        db.query_vector(q, options)
    per_query = (time.process_time() - start) * 1000 / max(len(questions), 1)
    db.close()
    return memory, per_query


def evaluate(rankings: list[list[str]], questions) -> dict[str, float]:
    return scoring.evaluate(rankings, [q.answer for q in questions])


def run_set(name: str, split: str, files, questions, model: MiniLM, workdir: Path) -> list[str]:
    cache: dict[str, np.ndarray] = {}
    mb = sum(len(text.encode()) for _, _, text in files) / 1e6
    lines = []

    def report(label: str, ranking: dict[str, list[list[str]]], cost: str) -> None:
        cells = []
        for mode in ("vector", "lexical", "hybrid"):
            if mode in ranking:
                got = evaluate(ranking[mode], questions)
                cells.append(f"{got['r1']:.2f}/{got['r5']:.2f}/{got['mrr10']:.2f}")
            else:
                cells.append("-")
        lines.append(f"{name:<13} {split:<9} {label:<26} " +
                     " ".join(f"{c:>15}" for c in cells) + f"  {cost}")

    passages_of: dict[str, list[str]] = {}
    lexical = None
    for pieces in (False, True):
        encoder = Timed(model, {} if not pieces else cache)
        db, engine, doc_of, count = ingest(workdir, files, encoder, pieces)
        ranked = rank_modes(db, engine, doc_of, questions)
        memory = db.stats().memory_usage_bytes
        stored = [p for p in zuziz.get_passages(db, [r.id for r in cli.all_records(db)])
                  if p is not None]
        over = sum(n > model.max_tokens - 2 for n in model.count_pieces([p.text for p in stored]))
        if pieces:
            lexical = ranked["lexical"]
            for p in sorted(stored, key=lambda p: (p.source_file, p.number)):
                passages_of.setdefault(doc_of[p.source_file], []).append(p.text)
        label = "passages 200w/50" + (" <=254 pieces" if pieces else " (words)")
        report(label, ranked, f"{count / mb:7.0f} vec/MB {encoder.cpu / mb:7.1f} cpu-s/MB "
                              f"{memory / mb / 1e6:6.1f} MB/MB"
                              + f"  {over}/{count} cut by the encoder")
        db.close()

    queries = model([q.question for q in questions])
    units: dict[str, list[tuple[str, str]]] = {"passages (exact)": [], "sentences": [],
                                                "3-sentence windows": []}
    for doc_id, texts in passages_of.items():
        units["passages (exact)"] += [(doc_id, t) for t in texts]
        doc_sentences = list(dict.fromkeys(s for t in texts for s in sentences(t)))
        units["sentences"] += [(doc_id, s) for s in doc_sentences]
        units["3-sentence windows"] += [(doc_id, w) for w in windows(doc_sentences)]
    units["sentences + windows"] = units["sentences"] + units["3-sentence windows"]
    units["passages + sentences"] = units["passages (exact)"] + units["sentences"]
    for label, chosen in units.items():
        encoder = Timed(model, {})
        vectors = encoder([t for _, t in chosen])
        ranking = unit_ranking(vectors, [d for d, _ in chosen], queries)
        hybrid = [scoring.fuse_documents(v, lx)[:TOP] for v, lx in zip(ranking, lexical)]
        memory, per_query = unit_costs(vectors, queries, workdir)
        report(label, {"vector": ranking, "hybrid": hybrid},
               f"{len(chosen) / mb:7.0f} vec/MB {encoder.cpu / mb:7.1f} cpu-s/MB "
               f"{memory / mb / 1e6:6.1f} MB/MB {per_query:5.2f} ms/query")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--sets", default="")
    parser.add_argument("--quick", action="store_true", help="the first 12 facts of each set")
    args = parser.parse_args()
    wanted = {n for n in args.sets.split(",") if n}
    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    model = MiniLM()
    todo = []
    if not wanted or "python-docs" in wanted:
        docs = corpus_module.load_corpus()
        here = os.path.dirname(os.path.abspath(__file__))
        questions = scoring.load_questions(os.path.join(here, "questions.jsonl"))
        todo.append(("python-docs", sets_module.TUNING, bench.corpus_files(docs), questions))
    for qset in sets_module.load_sets():
        if wanted and qset.name not in wanted:
            continue
        chosen = qset.questions
        if args.quick:
            chosen = [q for q in chosen if int(q.qid.split(":")[1]) <= 12]
        todo.append((qset.name, qset.split, [(d.path, d.path, d.text) for d in qset.documents],
                     chosen))
    print(f"{'set':<13} {'split':<9} {'units':<26} {'vector':>15} {'lexical':>15} "
          f"{'hybrid':>15}  (recall@1/recall@5/MRR@10) costs", flush=True)
    for name, split, files, questions in todo:
        for line in run_set(name, split, files, questions, model, workdir):
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
