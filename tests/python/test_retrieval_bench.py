"""The retrieval benchmark's scoring, passage cutting and question set."""

import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "retrieval"
sys.path.insert(0, str(BENCH))

import corpus  # noqa: E402
import scoring  # noqa: E402
from passages import PassageConfig, cut  # noqa: E402

# Three questions whose right documents rank 1st, 3rd and nowhere (in the
# top 10 of the third ranking it sits 11th).
RANKINGS = [
    ["a", "b", "c"],
    ["x", "y", "a", "b", "c", "d"],
    [f"d{i}" for i in range(10)] + ["a"],
]
ANSWERS = ["a", "a", "a"]


@pytest.mark.parametrize("k, expected", [(1, 1 / 3), (2, 1 / 3), (3, 2 / 3), (5, 2 / 3), (10, 2 / 3),
                                         (11, 1.0)])
def test_recall_at_k_counts_answers_within_the_first_k(k, expected):
    assert scoring.recall_at_k(RANKINGS, ANSWERS, k) == pytest.approx(expected)


def test_mrr_is_the_mean_reciprocal_rank_within_the_cut():
    # 1/1 + 1/3 + 0 (rank 11 lies beyond the cut of 10), over 3 questions.
    assert scoring.mrr_at_k(RANKINGS, ANSWERS, 10) == pytest.approx((1 + 1 / 3) / 3)
    assert scoring.mrr_at_k(RANKINGS, ANSWERS, 11) == pytest.approx((1 + 1 / 3 + 1 / 11) / 3)
    assert scoring.mrr_at_k(RANKINGS, ANSWERS, 2) == pytest.approx(1 / 3)
    assert scoring.evaluate(RANKINGS, ANSWERS) == pytest.approx(
        {"r1": 1 / 3, "r5": 2 / 3, "mrr10": (1 + 1 / 3) / 3})


@pytest.mark.parametrize("rankings, answers, message", [
    ([["a", "b", "a"]], ["a"], "names a document twice"),
    ([["a"]], ["a", "b"], "1 rankings for 2 questions"),
    ([], [], "no questions"),
])
def test_scoring_refuses_malformed_rankings(rankings, answers, message):
    with pytest.raises(ValueError, match=message):
        scoring.recall_at_k(rankings, answers, 1)


def test_passage_hits_rank_documents_by_their_best_passage():
    assert scoring.best_first(["b", "a", "b", "c", "a"]) == ["b", "a", "c"]


def test_document_fusion_adds_reciprocal_ranks():
    # x: 1/61 + 1/63; y: 1/62 + 1/61 (the best); z: 1/63; w: 1/62.
    assert scoring.fuse_documents(["x", "y", "z"], ["y", "w", "x"], 60) == ["y", "x", "w", "z"]
    assert scoring.fuse_documents([], ["a", "b"]) == ["a", "b"]


def test_windows_cover_the_text_with_the_overlap_asked_for():
    text = " ".join(f"w{i}" for i in range(10))
    got = cut("d", "Title", text, PassageConfig("window", size=4, overlap=1))
    # Windows start every 3 words; the last one ends at the last word.
    assert [p.text.split() for p in got] == [
        ["w0", "w1", "w2", "w3"], ["w3", "w4", "w5", "w6"], ["w6", "w7", "w8", "w9"]]
    assert [p.number for p in got] == [0, 1, 2]
    assert all(text[p.start:p.end] == p.text for p in got)


def test_sections_start_at_underlined_headings_and_titles_go_in_front():
    text = ("Top\n***\n\nintro words here and more\n\n"
            "First\n=====\n\none two three four five six\n\n"
            "Second\n------\n\nseven eight nine ten eleven twelve\n")
    got = cut("d", "Top", text, PassageConfig("section", size=8, overlap=0, title=True))
    assert [text[p.start:p.end].split("\n")[0] for p in got] == ["Top", "First", "Second"]
    assert all(p.text == "Top\n\n" + text[p.start:p.end] for p in got)
    # A section over the size is cut into windows inside the section.
    long = "Head\n====\n\n" + " ".join(f"w{i}" for i in range(20))
    spans = [long[p.start:p.end] for p in cut("d", "Head", long, PassageConfig("section", 10, 0))]
    assert spans[0].startswith("Head") and spans[-1].endswith("w19") and len(spans) == 3


def test_paragraphs_are_packed_up_to_the_size():
    text = "a b c\n\nd e\n\nf g h i\n\n" + " ".join("x" * 7)
    got = cut("d", "T", text, PassageConfig("paragraph", size=5, overlap=0))
    assert [p.text.split() for p in got] == [["a", "b", "c", "d", "e"], ["f", "g", "h", "i"],
                                             ["x"] * 5, ["x"] * 2]


@pytest.fixture(scope="module")
def documents():
    return {d.doc_id: d.text for d in corpus.load_corpus()}


def test_question_set_is_sound(documents):
    questions = scoring.load_questions(str(BENCH / "questions.jsonl"))
    assert len(questions) >= 50
    assert scoring.problems(questions, documents) == []
    # Some answers lie deep in long documents, past what one vector of the
    # whole document reads.
    deep = [q for q in questions if scoring.evidence_depth(q, documents[q.answer]) > 1000]
    assert len(deep) >= 10


def test_question_checks_catch_broken_questions():
    documents = {"a": "The heap keeps its smallest item first.\nShared words here.",
                 "b": "Shared words here, and a list is sorted stably."}
    q = scoring.Question
    questions = [
        q("q1", "Which item comes first in a heap?", "a", "smallest item first"),   # sound
        q("q2", "Where is it?", "nowhere", "x"),
        q("q3", "Which item comes first in a heap?", "a", "not in the document"),
        q("q3", "What is shared?", "b", "Shared words here"),
        q("q4", "And a list is sorted stably?", "b", "sorted stably"),
    ]
    assert scoring.problems(questions, documents) == [
        "q2: answer 'nowhere' is not a document of the corpus",
        "q3: repeated question",
        "q3: evidence not found in a",
        "q3: repeated id",
        "q3: evidence also in a",
        "q4: copies 'and a list is sorted' from b",
    ]


def test_corpus_leaves_out_documents_contained_in_longer_ones():
    docs = [corpus.Document("long", "L", "one two three four five six seven eight\n\n"
                            "nine ten eleven twelve thirteen fourteen fifteen sixteen"),
            corpus.Document("part", "P", "nine ten eleven twelve thirteen fourteen fifteen sixteen"),
            corpus.Document("own", "O", "a paragraph of its own words that no other text has")]
    assert [d.doc_id for d in corpus.drop_contained(docs)] == ["long", "own"]


def test_a_labelled_tree_is_scored_through_the_search_command(tmp_path, capsys):
    """score_cli asks `zuziz search` each question and scores the sources it
    prints; one question labelled with the wrong document costs exactly it."""
    import json
    import re

    import numpy as np

    import score_cli
    from zuziz import cli

    class Words:
        """Bag of words hashed into 384 floats: texts sharing words lie near."""
        dimension = 384

        def __call__(self, texts):
            rows = np.zeros((len(texts), self.dimension), dtype=np.float32)
            for row, text in enumerate(texts):
                for word in re.findall(r"[a-z]+", text.lower()):
                    rows[row, sum(map(ord, word)) * 31 % self.dimension] += 1.0
            return rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), 1e-9)

    topics = {
        "2025-03-01_Journal.md": "Refinery shipments of silver bars to Mumbai doubled in February.",
        "2025-03-02_Journal.md": "The central bank bought sixty tonnes of gold for its reserves.",
        "2025-03-03_Journal.md": "Volatility spiked when equity futures slumped before the open.",
        "2025-03-04_Journal.md": "Copper inventories in Shanghai warehouses fell to a record low.",
    }
    root = tmp_path / "tree"
    root.mkdir()
    for name, fact in topics.items():
        (root / name).write_text(f"# Journal\n\n{fact}\n", encoding="utf-8")
    factory = lambda kind: Words()  # noqa: E731
    db = tmp_path / "db"
    assert cli.main(["ingest", str(root), "--db", str(db), "--no-charts"],
                    encoder_factory=factory) == 0
    labels = [
        ("silver bars shipments Mumbai", "2025-03-01_Journal.md"),
        ("gold tonnes central bank reserves", str(root.resolve() / "2025-03-02_Journal.md")),
        ("equity futures volatility", "2025-03-03_Journal.md"),
        ("copper Shanghai warehouses", "2025-03-01_Journal.md"),  # labelled wrong
    ]
    questions = tmp_path / "questions.jsonl"
    questions.write_text("".join(json.dumps({"question": q, "answer": a}) + "\n"
                                 for q, a in labels))
    search = score_cli.searcher(False, factory)
    lexical = score_cli.score(str(db), score_cli.load_labels(str(questions)), "lexical", search)
    assert lexical == {"r1": 0.75, "r5": 0.75, "mrr10": 0.75}
    hybrid = score_cli.score(str(db), score_cli.load_labels(str(questions)), "hybrid", search)
    assert hybrid["r1"] == 0.75 and 0.75 < hybrid["mrr10"] < 1.0


def test_question_sets_are_sound_and_split():
    import sets
    built = sets.load_sets()
    assert [s.split for s in built] == sorted((s.split for s in built),
                                              key=lambda split: split != sets.TUNING)
    assert {s.split for s in built} == {sets.TUNING, sets.HELD_OUT}
    for qset in built:
        assert sets.set_problems(qset) == [], qset.name
        texts = qset.texts()
        # Each fact lives in exactly one document, and each question has a twin
        # of the other kind with the same answer.
        for q in qset.questions:
            assert sum(q.evidence in t for t in texts.values()) == 1
        kinds = {}
        for q in qset.questions:
            kinds.setdefault((q.answer, q.evidence), set()).add(q.kind)
        assert all(k == {"paraphrase", "own-words"} for k in kinds.values()), qset.name
    # Built the same way every time.
    again = sets.load_sets()
    assert [[d.text for d in s.documents] for s in again] == [[d.text for d in s.documents]
                                                              for s in built]


def test_set_checks_catch_rare_words_in_a_paraphrase():
    import sets
    qset = sets.load_sets(sets.TUNING)[0]
    fact = qset.questions[0]
    rare = sorted(set(sets.words(fact.evidence)) & sets.rare_words(qset))[0]
    leaky = scoring.Question("leak", f"{fact.question} {rare}", fact.answer, fact.evidence)
    bare = scoring.Question("bare", "What happened on that day?", fact.answer, fact.evidence,
                            "own-words")
    broken = sets.QuestionSet(qset.name, qset.split, qset.description, qset.documents,
                              [leaky, bare])
    found = sets.set_problems(broken)
    assert any(p.startswith("leak: uses rare words") for p in found)
    assert any(p.startswith("bare: uses no rare word") for p in found)
