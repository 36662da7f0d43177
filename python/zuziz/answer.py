"""An answer with its sources: the sentences of the stored passages that
answer a question, each quoted exactly with its file, date and passage.

`ask(db, question, ...)` reads the filters the question carries in its own
words (`zuziz.questions`), searches the database's documents with them
(`search_documents`), splits the best passages of the first documents into
sentences and scores each against the question: by the text encoder (the
cosine of the question's and the sentence's vectors) and by the question's
words it holds. The answer is the best one to three sentences; when even the
best scores below `ANSWER_THRESHOLD`, there is no answer and the closest
sentences are shown as such ("no passage answers this; closest: ...").
Every quoted sentence is a slice of a passage, and a passage is a byte span of
its file, so figures stay as the file wrote them. A generated reply
(`generate=True`, the optional extra zuziz[llm]) comes beside the quotes,
never in place of them.

It needs a database that stores passages (`zuziz ingest` makes one).
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import re
from pathlib import Path
from typing import Any, Callable, Sequence

from zuziz import questions as _questions

# The best sentence answers when its score reaches this; below it the answer
# says that no passage answers the question.
ANSWER_THRESHOLD = 0.3
# A further sentence joins the answer when it scores within this of the best.
FOLLOW_MARGIN = 0.06
# How many sentences an answer quotes at most.
MAX_SENTENCES = 3
# The documents whose passages are read (their best passage each), and in a
# hybrid search the first VECTOR_DOCUMENTS documents of a vector search taking
# turns with the hybrid ones. These and MAX_ENCODED were chosen on the tuning
# sets of bench/retrieval (bench/README.md, "ask").
DOCUMENTS_READ = 4
VECTOR_DOCUMENTS = 4
PASSAGES_PER_DOCUMENT = 1
# The weight of the question's words beside the encoder's cosine.
WORDS_WEIGHT = 0.35
# Sentences the encoder scores at most: the others, fewest of the question's
# words first and then from the later documents, are left out before it runs.
MAX_ENCODED = 24

_STOP_WORDS = _questions.STOP_WORDS
_WORD = re.compile(r"[a-z0-9]+(?:[.,][0-9]+)*")
# A sentence ends at . ! or ? before white space (not inside "$2,650.50" or
# "4.5%").
_SENTENCE_END = re.compile(r"(?<=[.!?])[\"')\]]*\s+")
_LIST_ITEM = re.compile(r"\s*(?:[*+>-]|[0-9]+\.)\s")


# A line of labelled values: "Gold: $2,650.50 | Bias: bullish", "VIX: 21".
_FIGURES_LINE = re.compile(r"(?:\s*[A-Za-z][\w /()%-]{0,30}:\s*[^|:\n]{1,30}?\s*(?:\||$))+\s*")


@dataclasses.dataclass
class Quote:
    """One quoted sentence (or a few adjacent ones) and where it stands."""
    number: int        # its number in the answer, from 1
    text: str          # the sentence, exactly as in the file
    source: str        # the file
    date: str
    passage: int       # the passage's number in its document, from 1
    id: int            # the passage's vector id
    score: float

    def cite(self) -> str:
        return citation(self.source, self.date, self.passage)


@dataclasses.dataclass
class Answer:
    question: str
    understood: _questions.Understanding
    answered: bool             # False: nothing scored above the threshold
    quotes: list[Quote]        # the answer's sentences, or the closest ones
    documents: list[Any]       # the documents searched (zuziz.DocumentResult)
    # The optional model's reply (zuziz.generate), only from the quotes and only
    # its sentences that passed the check; None when not asked for, when the
    # model is missing or when nothing passed.
    generated: str | None = None
    generated_dropped: list[str] = dataclasses.field(default_factory=list)

    def as_dict(self) -> dict[str, Any]:
        return {
            "question": self.question,
            "understood": self.understood.filters(),
            "understood_text": self.understood.describe(),
            "searched": self.understood.text,
            "answered": self.answered,
            "answer": [dataclasses.asdict(q) for q in self.quotes],
            "generated": self.generated,
        }


def citation(source: str, date: str, passage: int) -> str:
    """Where a quote stands: "2025-03-05_Journal.md, 2025-03-05, passage 2"."""
    return f"{Path(source).name}, {date or 'undated'}, passage {passage}"


def sentences(text: str) -> list[tuple[int, int]]:
    """The [begin, end) spans of the sentences of `text`, white space and
    markdown markers (list bullets, emphasis) left outside. Headings and lines
    of figures or tables ("Gold: $2,650.50 | Bias: BULLISH") are no sentences:
    they name a topic and answer nothing."""
    out = []
    for begin, end in _paragraphs(text):
        start = begin
        for m in _SENTENCE_END.finditer(text, begin, end):
            out.append((start, m.start()))
            start = m.end()
        out.append((start, end))
    return [(b, e) for b, e in (_trimmed(text, b, e) for b, e in out)
            if e - b >= 12 and re.search(r"[A-Za-z]{3}", text[b:e])]


def _paragraphs(text: str) -> list[tuple[int, int]]:
    """Spans of runs of prose lines: a blank line, a heading, a line of figures
    or a table row ends a run, and a list item starts one."""
    spans = []
    start = None
    at = 0
    for line in text.splitlines(keepends=True):
        stripped = line.strip()
        skip = (not stripped or stripped.startswith("#") or stripped.count("|") >= 2
                or _FIGURES_LINE.fullmatch(stripped) is not None)
        if skip or _LIST_ITEM.match(line):
            if start is not None:
                spans.append((start, at))
            start = None if skip else at
        elif start is None:
            start = at
        at += len(line)
    if start is not None:
        spans.append((start, at))
    return spans


def _trimmed(text: str, begin: int, end: int) -> tuple[int, int]:
    piece = text[begin:end]
    lead = re.match(r"\s*(?:[*+-]\s+|[0-9]+\.\s+|>\s*)?(?:\*\*|__)?", piece).end()
    return begin + lead, end - (len(piece) - len(piece.rstrip()))


def _words(text: str) -> set[str]:
    return {_stem(w) for w in _WORD.findall(text.lower()) if w not in _STOP_WORDS}


def _stem(word: str) -> str:
    for suffix in ("ing", "ed", "es", "s"):
        if len(word) > len(suffix) + 2 and word.endswith(suffix):
            return word[:-len(suffix)]
    return word


@dataclasses.dataclass
class _Candidate:
    text: str
    document: Any
    passage: Any
    rank: int                  # the document's rank in the search
    score: float = 0.0


def _with_vector_documents(db, text: str, options, mode: str, encoder,
                           documents: list[Any]) -> list[Any]:
    """`documents` of a hybrid search interleaved with those of a vector search:
    a question in other words than its answer's is often found by meaning
    alone, and the sentences' scores decide between the two."""
    import zuziz

    if mode != "hybrid" or encoder is None or not VECTOR_DOCUMENTS:
        return documents
    by_vector = zuziz.search_documents(db, text, options, mode="vector")
    merged, seen = [], set()
    for pair in itertools.zip_longest(by_vector[:VECTOR_DOCUMENTS], documents):
        for doc in pair:
            if doc is not None and doc.source_file not in seen:
                seen.add(doc.source_file)
                merged.append(doc)
    return merged


def _candidates(db, documents: Sequence[Any]) -> list[_Candidate]:
    import zuziz

    wanted = []
    for rank, doc in enumerate(documents):
        wanted.extend((rank, doc, pid) for pid in doc.passage_ids[:PASSAGES_PER_DOCUMENT])
    passages = zuziz.get_passages(db, [pid for _, _, pid in wanted])
    out = []
    seen = set()
    for (rank, doc, _), passage in zip(wanted, passages):
        if passage is None:
            continue
        for begin, end in sentences(passage.text):
            text = passage.text[begin:end]
            key = (passage.source_file, " ".join(text.split()))
            if key in seen:       # overlapping passages repeat sentences
                continue
            seen.add(key)
            out.append(_Candidate(text, doc, passage, rank))
    return out


def _score(question: str, candidates: list[_Candidate],
           encoder: Callable[[list[str]], Any] | None) -> list[_Candidate]:
    """The candidates worth scoring, each with its score: the encoder's cosine
    plus the weighted share of the question's words (each weighted by how rare
    it is among the candidates) that the sentence holds. Only the MAX_ENCODED
    candidates with the most of the question's words (then from the better
    documents) reach the encoder; without one, the words are all the evidence."""
    asked = _words(question)
    held = [_words(c.text) for c in candidates]
    weights = {w: math.log(1 + len(candidates) / (1 + sum(w in h for h in held))) for w in asked}
    total = sum(weights.values()) or 1.0
    for candidate, words in zip(candidates, held):
        candidate.score = sum(weights[w] for w in asked & words) / total
    if encoder is None or not candidates:
        return candidates
    import numpy as np  # not loaded by `import zuziz`

    kept = sorted(candidates, key=lambda c: (-c.score, c.rank))[:MAX_ENCODED]
    vectors = np.asarray(encoder([question] + [c.text for c in kept]), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True) + 1e-12
    for candidate, cosine in zip(kept, vectors[1:] @ vectors[0]):
        candidate.score = float(cosine) + WORDS_WEIGHT * candidate.score
    return kept


def ask(db, question: str, *, engine=None, encoder: Callable[[list[str]], Any] | None = None,
        options=None, mode: str | None = None, k: int = 10,
        anchor: str | None = None,
        event_dates: Callable[[str], Sequence[str]] | None = None,
        generate: bool = False) -> Answer:
    """The answer to `question` from the passages of `db`.

    `engine` is the database's lexical index (for the lexical side of the
    search); `encoder` the text encoder set on the database (its vectors also
    score the sentences). `options` (zuziz.QueryOptions) carries the user's
    own filters, which win over those the question carries; `anchor` is the
    date relative phrases count from (default: the newest journal's date).
    `mode` defaults to hybrid with an engine and vector without one.
    `generate`: also let the optional model (zuziz.generate, the extra
    zuziz[llm]) write a short reply from the quotes of an answer."""
    import zuziz

    if anchor is None:
        anchor = newest_journal_date(db)
    if event_dates is None and engine is not None:
        event_dates = journal_event_dates(db, engine)
    understood = _questions.understand(question, anchor=anchor, event_dates=event_dates)
    options = options if options is not None else zuziz.QueryOptions()
    understood.apply(options)
    options.k = max(k, 50) if understood.order else k
    mode = mode or ("hybrid" if engine is not None else "vector")
    encoder_for_sentences = None if mode == "lexical" else encoder
    documents = list(zuziz.search_documents(db, understood.text, options, mode=mode,
                                            engine=engine))
    if understood.order:
        documents.sort(key=lambda d: d.date, reverse=understood.order == "newest")
        # "The last time ...": the answer is the newest (or oldest) document's.
        read = documents[:1]
    else:
        read = _with_vector_documents(db, understood.text, options, mode, encoder,
                                      documents)[:DOCUMENTS_READ]
    documents = documents[:k]
    candidates = _score(understood.text, _candidates(db, read), encoder_for_sentences)
    # The first documents' sentences first among equals: the search ranked them.
    candidates.sort(key=lambda c: (-c.score, c.rank))
    threshold = ANSWER_THRESHOLD if encoder_for_sentences is not None else 0.5
    answered = bool(candidates) and candidates[0].score >= threshold
    chosen = candidates[:1]
    for candidate in candidates[1:]:
        if len(chosen) == MAX_SENTENCES or candidate.score < chosen[0].score - FOLLOW_MARGIN:
            break
        chosen.append(candidate)
    quotes = [Quote(number=i, text=c.text, source=c.passage.source_file,
                    date=c.document.date, passage=c.passage.number + 1, id=c.passage.id,
                    score=round(c.score, 4))
              for i, c in enumerate(chosen, 1)]
    found = Answer(question, understood, answered, quotes, documents)
    if generate and answered:
        from zuziz import generate as generator

        reply = generator.generate(question, [q.text for q in quotes])
        if reply is not None:
            found.generated, found.generated_dropped = reply.text, reply.dropped
    return found


def newest_journal_date(db) -> str | None:
    """The newest journal's date in `db`, else its newest date, else None."""
    import zuziz

    journals = db.find_by_type(zuziz.DocumentType(0))
    dates = [r.date for r in journals if r.date]
    if dates:
        return max(dates)
    every = db.all_dates()
    return every[-1] if every else None


def journal_event_dates(db, engine) -> Callable[[str], list[str]]:
    """Dates an event by the journals whose title names it: the callback
    `zuziz.questions.understand` takes, over the database's lexical index."""
    import zuziz

    def dates(key: str) -> list[str]:
        pattern = next(p for name, p in _questions.EVENTS if name == key)
        options = zuziz.QueryOptions()
        options.k = 50
        options.type_filter = zuziz.DocumentType(0)
        word = {"fomc": "FOMC Fed", "payrolls": "payrolls NFP jobs"}.get(key, key.upper())
        try:
            found = zuziz.search_documents(db, word, options, mode="lexical", engine=engine)
        except RuntimeError:
            return []
        return sorted({d.date for d in found
                       if d.date and re.search(rf"\b(?:{pattern})\b", d.title, re.IGNORECASE)})

    return dates
