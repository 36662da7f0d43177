"""Scoring of the retrieval benchmark and checks of its question set.

A ranking is the list of document ids a system returns for one question,
best first, each document once. A question has exactly one right document.

- recall@k: the share of questions whose right document is among the first k.
- MRR@k: the mean over questions of 1 / rank of the right document, counted
  as 0 when it is not among the first k.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Iterable, Sequence

# A question copies its document when it shares a run of this many words
# with it (after lower-casing and dropping punctuation).
COPIED_RUN = 5


@dataclass(frozen=True)
class Question:
    qid: str
    question: str
    answer: str     # the id of the right document
    evidence: str   # words of the answer document that state the fact
    kind: str = "paraphrase"  # or "own-words": asked with the fact's own words


def best_first(doc_ids: Iterable[str]) -> list[str]:
    """Document ids in order of their first appearance: passage hits, best
    first, become documents ranked by their best passage."""
    return list(dict.fromkeys(doc_ids))


def fuse_documents(first: Sequence[str], second: Sequence[str], k: int = 60) -> list[str]:
    """Reciprocal rank fusion of two rankings of documents: each document
    scores 1 / (k + its 1-based rank) in each ranking that holds it, best
    score first, ties in order of first appearance (first, then second)."""
    scores: dict[str, float] = {}
    for ranking in (first, second):
        for rank, doc in enumerate(ranking, 1):
            scores[doc] = scores.get(doc, 0.0) + 1.0 / (k + rank)
    return sorted(scores, key=lambda doc: -scores[doc])


def _check(rankings: Sequence[Sequence[str]], answers: Sequence[str]) -> None:
    if len(rankings) != len(answers):
        raise ValueError(f"{len(rankings)} rankings for {len(answers)} questions")
    if not answers:
        raise ValueError("no questions")
    for i, ranking in enumerate(rankings):
        if len(set(ranking)) != len(ranking):
            raise ValueError(f"ranking {i} names a document twice")


def recall_at_k(rankings: Sequence[Sequence[str]], answers: Sequence[str], k: int) -> float:
    _check(rankings, answers)
    return sum(a in list(r)[:k] for r, a in zip(rankings, answers)) / len(answers)


def mrr_at_k(rankings: Sequence[Sequence[str]], answers: Sequence[str], k: int = 10) -> float:
    _check(rankings, answers)
    total = 0.0
    for ranking, answer in zip(rankings, answers):
        top = list(ranking)[:k]
        if answer in top:
            total += 1.0 / (top.index(answer) + 1)
    return total / len(answers)


def evaluate(rankings: Sequence[Sequence[str]], answers: Sequence[str]) -> dict[str, float]:
    """recall@1, recall@5 and MRR@10."""
    return {"r1": recall_at_k(rankings, answers, 1), "r5": recall_at_k(rankings, answers, 5),
            "mrr10": mrr_at_k(rankings, answers, 10)}


def load_questions(path: str) -> list[Question]:
    """The questions of a JSON-lines file (qid, question, answer, evidence per line)."""
    questions = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            row = json.loads(line)
            if set(row) != {"id", "question", "answer", "evidence"}:
                raise ValueError(f"{path}:{number}: expected the keys id, question, answer, evidence")
            questions.append(Question(row["id"], row["question"], row["answer"], row["evidence"]))
    return questions


def _flat(text: str) -> str:
    return " ".join(text.split())


def _words(text: str) -> list[str]:
    return re.findall(r"[a-z0-9_]+", text.lower())


def copied_run(question: str, document: str, run: int = COPIED_RUN) -> str | None:
    """The first run of `run` words of question that also occurs in document, if any."""
    words = _words(question)
    doc = " " + " ".join(_words(document)) + " "
    for i in range(len(words) - run + 1):
        piece = " ".join(words[i:i + run])
        if f" {piece} " in doc:
            return piece
    return None


def problems(questions: Sequence[Question], documents: dict[str, str]) -> list[str]:
    """What is wrong with a question set over documents (id -> text): unknown
    answer documents, repeated ids or questions, evidence that is missing from
    its answer or also found in another document, questions that copy their
    document instead of paraphrasing it (own-words questions may). Empty
    when the set is sound."""
    found = []
    flat = {doc_id: _flat(text) for doc_id, text in documents.items()}
    seen_ids: set[str] = set()
    seen_questions: set[str] = set()
    for q in questions:
        key = " ".join(_words(q.question))
        if q.qid in seen_ids:
            found.append(f"{q.qid}: repeated id")
        if key in seen_questions:
            found.append(f"{q.qid}: repeated question")
        seen_ids.add(q.qid)
        seen_questions.add(key)
        if q.answer not in documents:
            found.append(f"{q.qid}: answer {q.answer!r} is not a document of the corpus")
            continue
        evidence = _flat(q.evidence)
        holders = [doc_id for doc_id, text in flat.items() if evidence in text]
        if q.answer not in holders:
            found.append(f"{q.qid}: evidence not found in {q.answer}")
        elif len(holders) > 1:
            found.append(f"{q.qid}: evidence also in {', '.join(h for h in holders if h != q.answer)}")
        run = copied_run(q.question, documents[q.answer])
        if run and q.kind != "own-words":
            found.append(f"{q.qid}: copies {run!r} from {q.answer}")
    return found


def evidence_depth(question: Question, text: str) -> int:
    """How many words of the answer document come before the evidence."""
    flat = _flat(text)
    return len(flat[:flat.find(_flat(question.evidence))].split())
