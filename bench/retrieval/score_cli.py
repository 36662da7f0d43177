"""Scores a labelled question set through the `zuziz search` command.

    python bench/retrieval/score_cli.py --db DIR --questions FILE [--mode hybrid ...]
                                        [--subprocess]

FILE holds one JSON object a line: "question", and "answer", the path of the
one right document (as ingested, or relative to the tree, or its file name).
For each mode, every question is asked with `zuziz search QUESTION --db DIR
--mode MODE -k 10 --json` and the sources of the documents it returns are
the ranking; recall@1, recall@5 and MRR@10 follow (scoring.py). By default
the command runs in this process (`zuziz.cli.main`, one MiniLM loaded for
all questions); --subprocess starts `python -m zuziz` for each question.

Prints a line per mode and `score_cli: MODE_r1=... MODE_mrr10=... ...` last.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import subprocess
import sys
from typing import Any, Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scoring  # noqa: E402

TOP = 10


def load_labels(path: str) -> list[tuple[str, str]]:
    labels = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.strip():
                row = json.loads(line)
                if not isinstance(row.get("question"), str) or not isinstance(row.get("answer"), str):
                    raise SystemExit(f"{path}:{number}: needs a \"question\" and an \"answer\"")
                labels.append((row["question"], row["answer"]))
    if not labels:
        raise SystemExit(f"{path}: no questions")
    return labels


def matches(source: str, answer: str) -> bool:
    """Whether a hit's source is the labelled document."""
    return source == answer or source.endswith("/" + answer.lstrip("/"))


def searcher(subprocess_mode: bool, factory: Callable[[str], Any] | None = None
             ) -> Callable[[list[str]], list[dict[str, Any]]]:
    """Runs `zuziz search ARGS --json` and returns its rows; in this process,
    `factory` makes the encoders (default: the command's own, loaded once)."""
    if subprocess_mode:
        def run(args: list[str]) -> list[dict[str, Any]]:
            done = subprocess.run([sys.executable, "-m", "zuziz", "search", *args, "--json"],
                                  capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise SystemExit(done.stderr.strip())
            return [json.loads(line) for line in done.stdout.splitlines()]
        return run

    from zuziz import cli
    encoders: dict[str, Any] = {}

    def cached(kind: str) -> Any:
        if kind not in encoders:
            encoders[kind] = (factory or cli.default_encoder)(kind)
        return encoders[kind]

    def run_here(args: list[str]) -> list[dict[str, Any]]:
        out, err = io.StringIO(), io.StringIO()
        if cli.main(["search", *args, "--json"], encoder_factory=cached, out=out, err=err) != 0:
            raise SystemExit(err.getvalue().strip())
        return [json.loads(line) for line in out.getvalue().splitlines()]
    return run_here


def score(db: str, labels: list[tuple[str, str]], mode: str,
          search: Callable[[list[str]], list[dict[str, Any]]]) -> dict[str, float]:
    rankings, answers = [], []
    for question, answer in labels:
        rows = search([question, "--db", db, "--mode", mode, "-k", str(TOP)])
        sources = [row["source"] for row in rows]
        # The labelled document under its own name, so that scoring can find it.
        rankings.append(list(dict.fromkeys(answer if matches(s, answer) else s for s in sources)))
        answers.append(answer)
    return scoring.evaluate(rankings, answers)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--db", required=True)
    parser.add_argument("--questions", required=True)
    parser.add_argument("--mode", action="append", choices=["vector", "lexical", "hybrid"])
    parser.add_argument("--subprocess", action="store_true")
    args = parser.parse_args(argv)
    labels = load_labels(args.questions)
    search = searcher(args.subprocess)
    summary = []
    for mode in args.mode or ["vector", "hybrid"]:
        got = score(args.db, labels, mode, search)
        print(f"{mode:<8} recall@1 {got['r1']:.2f}  recall@5 {got['r5']:.2f}  "
              f"MRR@10 {got['mrr10']:.2f}  ({len(labels)} questions)")
        summary.append(f"{mode}_r1={got['r1']:.2f} {mode}_mrr10={got['mrr10']:.2f}")
    print("score_cli: " + " ".join(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
