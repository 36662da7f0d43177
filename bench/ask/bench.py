"""`zuziz ask` on the labelled question sets of bench/retrieval: is the
answer's first quote from the right file, and does it hold the fact? And
what does the answer cost beyond the search?

    python bench/ask/bench.py [--workdir DIR] [--generate] [--limit N] [--sets NAME,...]

Each set (bench/retrieval/sets.py: the workflow's journals and reports and
three other styles, tuning sets and held-out sets) is written as a tree and
ingested (`zuziz ingest`: passages, MiniLM, the lexical index), then every
question is asked through `zuziz.ask` with the command line's encoder and
lexical index, as `zuziz ask` does.

A question is answered right when the first quote comes from the right file
and holds the fact: the fact's words are in the quote, or the quote is in
the fact, or the quote holds at least 60 % of the fact's words. Figures per
set and per kind of question (own-words: asked with the fact's words;
paraphrase: in other words).

Cost: the process CPU time of `zuziz.ask` minus that of the same question's
`search_documents` (same options, same mode), per question; median and p90.

With --generate, the optional model (zuziz[llm]) also writes a reply from
the quotes: its CPU time per answer and how often the check dropped a
sentence are printed.

Also the parser's reading: every question of the sets names no time, kind,
bias or figure, so each question it reads a filter into is a misread; they
are counted and printed.

Prints a line per set and `ask: own_right=... para_right=... ...` last.
"""

from __future__ import annotations

import argparse
import io
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

import zuziz
from zuziz import answer, cli, questions


def same_file(source: str, label: str, tree: Path) -> bool:
    source_path = Path(source)
    label_path = Path(label)
    if label_path.is_absolute():
        return source_path == label_path
    if "/" in label:
        return source_path == (tree / label_path).resolve() or source.endswith("/" + label)
    return source_path.name == label


def words(text: str) -> list[str]:
    return re.findall(r"[a-z0-9]+(?:[.,][0-9]+)*", text.lower())


def holds(quote: str, evidence: str) -> bool:
    q, e = " ".join(quote.split()), " ".join(evidence.split())
    if not e:
        return True
    if e in q or q in e:
        return True
    wanted = words(e)
    have = set(words(q))
    return bool(wanted) and sum(w in have for w in wanted) / len(wanted) >= 0.6


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workdir", type=Path)
    parser.add_argument("--generate", action="store_true")
    parser.add_argument("--limit", type=int, default=0, help="questions per set (0: all)")
    parser.add_argument("--sets", help="comma-separated set names (default: every set)")
    args = parser.parse_args()

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "retrieval"))
    import sets as question_sets

    work = args.workdir or Path(tempfile.mkdtemp(prefix="ask-bench-"))
    encoder = cli.default_encoder("text")
    wanted = set(args.sets.split(",")) if args.sets else None
    totals = {"own-words": [0, 0], "paraphrase": [0, 0]}
    extra_ms: list[float] = []
    generated_ms: list[float] = []
    generated = dropped_any = 0
    misread: list[tuple[str, str]] = []
    for qset in question_sets.load_sets():
        if wanted is not None and qset.name not in wanted:
            continue
        tree = work / qset.name / "tree"
        db_dir = work / qset.name / "db"
        if not (db_dir / "config.json").is_file():
            question_sets.write_tree(qset, tree)
            out, err = io.StringIO(), io.StringIO()
            if cli.main(["ingest", str(tree), "--db", str(db_dir)], out=out, err=err) != 0:
                print(err.getvalue(), file=sys.stderr)
                return 1
        tree = tree.resolve()
        engine = cli.load_lexical(db_dir)
        db = cli.open_database(db_dir)
        cli.set_encoder(db, "text", encoder)
        anchor = answer.newest_journal_date(db)
        events = answer.journal_event_dates(db, engine)
        per_kind = {"own-words": [0, 0], "paraphrase": [0, 0]}
        for q in qset.questions[:args.limit or None]:
            understood = questions.understand(q.question, anchor=anchor, event_dates=events)
            if understood.filters():
                misread.append((q.question, understood.describe()))
            options = zuziz.QueryOptions()
            understood.apply(options)
            started = time.process_time()
            zuziz.search_documents(db, understood.text, options, mode="hybrid", engine=engine)
            search_cpu = time.process_time() - started
            started = time.process_time()
            found = answer.ask(db, q.question, engine=engine, encoder=encoder, anchor=anchor,
                               event_dates=events)
            extra_ms.append((time.process_time() - started - search_cpu) * 1000)
            first = found.quotes[0] if found.quotes else None
            ok = (found.answered and first is not None
                  and same_file(first.source, q.answer, tree) and holds(first.text, q.evidence))
            per_kind[q.kind][0] += ok
            per_kind[q.kind][1] += 1
            if args.generate and found.answered:
                from zuziz import generate
                started = time.process_time()
                reply = generate.generate(q.question, [x.text for x in found.quotes])
                generated_ms.append((time.process_time() - started) * 1000)
                if reply is not None:
                    generated += 1
                    dropped_any += bool(reply.dropped)
        del db
        for kind, (right, count) in per_kind.items():
            totals[kind][0] += right
            totals[kind][1] += count
        print(f"{qset.name} ({qset.split}): own words {per_kind['own-words'][0]}/"
              f"{per_kind['own-words'][1]}, paraphrased {per_kind['paraphrase'][0]}/"
              f"{per_kind['paraphrase'][1]} right (first quote from the right file, "
              "holding the fact)")
    extra_ms.sort()
    p50 = statistics.median(extra_ms) if extra_ms else 0.0
    p90 = extra_ms[int(0.9 * (len(extra_ms) - 1))] if extra_ms else 0.0
    print(f"CPU beyond the search: median {p50:.1f} ms, p90 {p90:.1f} ms")
    print(f"questions read as carrying filters: {len(misread)} of {len(extra_ms)}")
    for question, described in misread:
        print(f"  {question!r} -> {described}")
    own, para = totals["own-words"], totals["paraphrase"]
    summary = (f"ask: own_right={own[0] / max(own[1], 1):.3f} "
               f"para_right={para[0] / max(para[1], 1):.3f} "
               f"extra_cpu_ms_p50={p50:.1f} extra_cpu_ms_p90={p90:.1f} misread={len(misread)}")
    if args.generate:
        gen = statistics.median(generated_ms) if generated_ms else 0.0
        summary += (f" generate_cpu_ms_p50={gen:.0f} generated={generated}/"
                    f"{len(generated_ms)} dropped_some={dropped_any}")
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
