"""The question sets the encoder bench scores: each a set of documents and of
questions with one right document each.

- the labelled sets of the retrieval bench (bench/retrieval/sets.py), two
  for tuning and three held out, each with paraphrased and own-words
  questions;
- python-docs (tuning): the retrieval bench's first corpus (the reference topics and
  module docstrings of the installed Python, bench/retrieval/corpus.py) and
  its paraphrased questions (bench/retrieval/questions.jsonl).
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
RETRIEVAL = os.path.join(HERE, "..", "retrieval")
sys.path.insert(0, RETRIEVAL)
import corpus as corpus_module  # noqa: E402
import scoring  # noqa: E402
import sets as retrieval_sets  # noqa: E402


@dataclass
class QuestionSet:
    name: str
    split: str                     # "tuning" or "held-out"
    documents: dict[str, str]      # document id -> text
    questions: list[scoring.Question]


def python_docs() -> QuestionSet:
    docs = {d.doc_id: d.text for d in corpus_module.load_corpus()}
    questions = scoring.load_questions(os.path.join(RETRIEVAL, "questions.jsonl"))
    return QuestionSet("python-docs", "tuning", docs, questions)


def load_sets() -> list[QuestionSet]:
    """Tuning sets first, then the held-out ones, then python-docs."""
    labelled = [QuestionSet(s.name, s.split, s.texts(), list(s.questions))
                for s in retrieval_sets.load_sets()]
    return labelled + [python_docs()]
