"""Whether a right hit's snippet shows why: the share of right document hits
(in the first 10) whose snippet holds the question's evidence, per mode.

    python bench/retrieval/snippets.py --workdir DIR [--sets NAME,...] [--quick]

Each set's tree is ingested as `zuziz ingest` does (zuziz.cli.Ingester with
MiniLM, passages bounded by its word pieces) and every question is asked
through zuziz.search_documents. "snippet" counts the hits whose snippet
holds the evidence (the words of the document that state the fact, spaces
collapsed); "table" those whose first 160 characters of the passage (what
the command line's table showed before) hold it; "passage" those whose
best passage holds it at all (the most a snippet of that passage can show).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import sets as sets_module  # noqa: E402

import zuziz  # noqa: E402
from zuziz import cli  # noqa: E402
from zuziz.encoders import MiniLM  # noqa: E402


def flat(text: str) -> str:
    return " ".join(text.split())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--sets", default="")
    parser.add_argument("--quick", action="store_true", help="the first 12 facts of each set")
    args = parser.parse_args()
    wanted = {n for n in args.sets.split(",") if n}
    model = MiniLM()
    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    print(f"{'set':<14} {'mode':<8} {'right hits':>10} {'snippet':>8} {'table':>8} "
          f"{'passage':>8} {'words':>6}")
    for qset in sets_module.load_sets():
        if wanted and qset.name not in wanted:
            continue
        questions = qset.questions
        if args.quick:
            questions = [q for q in questions if int(q.qid.split(":")[1]) <= 12]
        root = workdir / qset.name
        doc_of = {}
        for d in qset.documents:
            path = root / d.path
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(d.text, encoding="utf-8")
            doc_of[str(path.resolve())] = d.path
        db_dir = workdir / f"{qset.name}.db"
        db = cli.open_database(db_dir, create=True)
        db.set_text_encoder(model)
        engine = zuziz.BM25Engine()
        stats, _ = cli.Ingester(db, engine, db_dir, root, passages=True,
                                text_encoder=model).run()
        for mode in ("vector", "lexical", "hybrid"):
            right = snippet = table = passage = words = 0
            for q in questions:
                try:
                    hits = zuziz.search_documents(db, q.question, bench.options(10), mode=mode,
                                                  engine=engine)
                except RuntimeError:
                    continue
                evidence = flat(q.evidence)
                for hit in hits:
                    if doc_of[hit.source_file] != q.answer:
                        continue
                    right += 1
                    text = next(p.text for p in zuziz.get_passages(db, list(hit.passage_ids))
                                if p is not None and p.number == hit.best_passage)
                    snippet += evidence in flat(hit.snippet)
                    table += evidence in flat(text)[:160]
                    passage += evidence in flat(text)
                    words += len(hit.snippet.split())
            print(f"{qset.name:<14} {mode:<8} {right:>10} {snippet:>8} {table:>8} {passage:>8} "
                  f"{words / max(right, 1):>6.1f}", flush=True)
        db.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
