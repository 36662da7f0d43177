"""The demo's questions put a right document first, in every mode the demo
shows: the demo tree (demo/workflow_tree.py) ingested as `zuziz ingest` does,
then each question of scripts/demo.sh asked through `zuziz search --json`
with MiniLM. A right document is judged by its text, never by its name: the
day gold fell on a yield jump says both, an inflation question's day talks
about inflation or the Fed."""

import io
import json
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "demo"))

import workflow_tree  # noqa: E402

from zuziz import cli  # noqa: E402


def summary(text):
    """The text of a document's summary section (or all of it when it has none)."""
    found = re.search(r"^## (?:Executive )?Summary\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    return found.group(1) if found else text


def gold_fell_on_a_yield_jump(text):
    words = summary(text)
    return "sold off" in words and "yields jumped" in words


def about_inflation_or_the_fed(text):
    words = summary(text)
    return any(w in words for w in ("inflation", "CPI", "Fed", "FOMC"))


def reports_central_bank_buying(text):
    return re.search(r"Central bank buying: \d+(\.\d+)? tonnes reported", text) is not None


# scripts/demo.sh, part 5: each question with the flags the demo gives it.
QUESTIONS = [
    (["Why did gold fall when yields jumped?", "--mode", "vector", "-k", "5"],
     gold_fell_on_a_yield_jump),
    (["central bank buying", "--mode", "lexical", "-k", "5"], reports_central_bank_buying),
    (["inflation surprise and the Fed", "--mode", "hybrid", "--kind", "journal", "--from",
      "2025-03-03", "--to", "2025-03-14", "--bias", "BEARISH", "--one-per-date", "-k", "5"],
     about_inflation_or_the_fed),
]


@pytest.fixture(scope="module")
def demo_db(tmp_path_factory):
    from zuziz.encoders import MiniLM
    base = tmp_path_factory.mktemp("demo")
    workflow_tree.write_tree(base / "tree")
    encoder = MiniLM()

    def factory(kind):
        return encoder if kind == "text" else None

    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["ingest", str(base / "tree"), "--db", str(base / "db"), "--no-charts"],
                      encoder_factory=factory, out=out, err=err)
    # The pre-market note "Gold, silver and copper open flat." is left out on
    # purpose (exit status 1, its error printed).
    assert status in (0, 1), err.getvalue()
    return base / "db", factory


@pytest.mark.parametrize("args, right", QUESTIONS, ids=[q[0][0] for q in QUESTIONS])
def test_the_demos_question_puts_a_right_document_first(demo_db, args, right):
    db, factory = demo_db
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["search", *args, "--db", str(db), "--json"], encoder_factory=factory,
                    out=out, err=err) == 0, err.getvalue()
    hits = [json.loads(line) for line in out.getvalue().splitlines()]
    assert hits
    texts = [pathlib.Path(h["source"]).read_text(encoding="utf-8") for h in hits]
    assert right(texts[0]), [h["source"] for h in hits]
