"""Snippets that show why: a document hit's snippet is the sentence of its best
passage that answers the question, asked in other words, in every mode, through
`search_documents` and through `zuziz search` (table and --json)."""

import io
import json
import random
from pathlib import Path

import pytest

import zuziz
from zuziz import cli

pytest.importorskip("onnxruntime", reason="the encoders' packages are not installed")

FILLER = [
    "{s} {v} in early trading as desks squared positions before the weekend.",
    "Volumes were thin and most of the move came in the last hour of the session.",
    "{s} {v} after the open, then retraced part of the move by the close.",
    "Analysts at the desk kept their quarterly view and saw no reason to change it.",
    "Positioning data showed little change from the prior week in most contracts.",
    "{s} {v} while the broader complex waited for direction from the futures market.",
    "Option volatility was steady and the skew barely moved through the day.",
    "The chart shows a range that has held for three sessions now.",
]
SUBJECTS = ["Gold", "Silver", "The dollar", "Copper", "Crude", "Platinum", "The yen"]
VERBS = ["edged higher", "slipped", "drifted", "firmed", "eased", "rallied"]

# The planted sentence of each journal, and a question that asks for it in
# other words.
FACTS = [
    ("A refinery in Western Australia shipped forty-one tonnes of silver bars to buyers in "
     "Mumbai during February.",
     "How much silver did the Australian refiner send to India last month?"),
    ("The central bank of Poland bought twelve tonnes of bullion for its reserves, its "
     "largest purchase this year.",
     "Which European monetary authority increased its holdings of the precious metal?"),
    ("Strikes at two Chilean mines cut copper output by nine percent in the quarter.",
     "Why did production of the red metal fall in South America?"),
    ("A cold snap across the northern states lifted natural gas demand to a record for "
     "January.",
     "What pushed heating fuel consumption to an all-time high?"),
    ("The yen weakened past 160 per dollar before officials in Tokyo stepped in to buy "
     "their currency.",
     "Did Japan intervene in the foreign exchange market?"),
    ("Jewellery buyers in India cut purchases sharply as local prices hit a record during "
     "the wedding season.",
     "How did high prices affect demand for ornaments in South Asia?"),
]


def journal(seed: int, fact: str) -> str:
    """About 230 words of filler with the fact as the ninth sentence of twelve."""
    rng = random.Random(seed)
    sentences = [rng.choice(FILLER).format(s=rng.choice(SUBJECTS), v=rng.choice(VERBS))
                 for _ in range(11)]
    sentences.insert(8, fact)
    return (f"# Market Journal {seed}\n\n" + " ".join(sentences[:6]) + "\n\n"
            + " ".join(sentences[6:]) + "\n")


@pytest.fixture(scope="module")
def tree_db(tmp_path_factory):
    """A tree of journals, one fact each, ingested by `zuziz ingest` with MiniLM."""
    root = tmp_path_factory.mktemp("snippets")
    tree = root / "tree"
    tree.mkdir()
    for i, (fact, _) in enumerate(FACTS):
        (tree / f"2025-03-{10 + i:02d}_Journal.md").write_text(journal(i, fact))
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["ingest", str(tree), "--db", str(root / "db")], out=out, err=err) == 0, \
        err.getvalue()
    return tree, root / "db"


def search_json(db_dir: Path, question: str, mode: str) -> list[dict]:
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(["search", question, "--db", str(db_dir), "--mode", mode, "-k", "3",
                     "--json"], out=out, err=err)
    assert code == 0, err.getvalue()
    return [json.loads(line) for line in out.getvalue().splitlines()]


@pytest.mark.parametrize("mode", ["vector", "hybrid", "lexical"])
def test_a_right_hit_shows_the_planted_sentence(tree_db, mode):
    tree, db_dir = tree_db
    shown = 0
    for i, (fact, question) in enumerate(FACTS):
        right = str(tree / f"2025-03-{10 + i:02d}_Journal.md")
        for row in search_json(db_dir, question, mode):
            if row["source"] == right:
                assert row["snippet"] == fact, (question, row["snippet"])
                shown += 1
    # Asked in other words, the encoder finds every fact; the words alone find some.
    assert shown == len(FACTS) if mode != "lexical" else shown >= 2


def test_the_table_shows_the_answering_sentence(tree_db):
    tree, db_dir = tree_db
    fact, question = FACTS[0]
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["search", question, "--db", str(db_dir), "-k", "1"], out=out,
                    err=err) == 0, err.getvalue()
    assert fact[:60] in out.getvalue().splitlines()[1]


def test_library_snippet_and_context(tree_db):
    from zuziz.encoders import MiniLM

    tree, db_dir = tree_db
    db = zuziz.open_database(str(db_dir))
    fact, question = FACTS[2]
    options = zuziz.QueryOptions()
    options.k = 2
    # Without an encoder, the question's words pick the sentence.
    engine = cli.load_lexical(db_dir)
    hit = zuziz.search_documents(db, "copper output strikes", options, mode="lexical",
                                 engine=engine)[0]
    assert hit.snippet == fact
    db.set_text_encoder(MiniLM())
    hit = zuziz.search_documents(db, question, options, mode="vector")[0]
    assert hit.snippet == fact
    # The context is the snippet with a sentence on either side, as in the passage.
    assert hit.context.count(fact) == 1
    assert len(hit.context) > len(fact) and hit.context in Path(hit.source_file).read_text()
    db.close()
