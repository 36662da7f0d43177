"""Retrieval quality on real prose: which document answers a question.

Indexes the documents of corpus.py (reference topics and module docstrings
of the installed Python) and asks the questions of questions.jsonl, each a
paraphrase of one fact with its one right document. For every system it
prints recall@1, recall@5 and MRR@10 over documents:

- document vectors: one MiniLM vector per document, as a database stores a
  document whole; BM25Engine and bm25s over the documents; RRF of document
  vectors and BM25 (zuziz.hybrid_query on the documents);
- the library's passages, as `zuziz ingest` stores them and `zuziz search`
  finds them: the documents written as a tree of reports, ingested with
  passages (zuziz.cli.Ingester: the library's cutting, its BM25 index of the
  same passages), then zuziz.search_documents in its vector, lexical and
  hybrid modes;
- with --configs, other passage cuttings made here in Python (passages.py):
  passage vectors (best passage per document), BM25Engine and bm25s over the
  passages, hybrid_query over them, and RRF of the two document rankings.

Everything runs through the zuziz module: databases of the command line's
dimension with a text encoder set (MiniLM, projected by the database), BM25
engines indexing the same ids. Embeddings are cached for this run only, so a
text shared by two systems is embedded once. The summary line, printed last,
gives the library's figures:

    retrieval: hybrid_r1=... hybrid_mrr10=... bm25_r1=... bm25_mrr10=... passage_r1=... document_r1=...
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np

import zuziz
from zuziz.encoders import MiniLM

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus as corpus_module  # noqa: E402
import scoring  # noqa: E402
from passages import Passage, PassageConfig, cut  # noqa: E402

# The command line's database dimension: MiniLM's 384 floats are projected to it.
DIMENSION = 512
# Documents a ranking is scored on (MRR@10 needs ten).
TOP = 10
# Documents of each side that the per-document fusion ranks.
FUSED = 50
# Where the library's passages fall in the tree written for them: the
# reports folder, where any markdown file is ingested.
REPORTS = "reports"


class CachedEncoder:
    """MiniLM behind a cache of this run: each distinct text is embedded once.
    Counts the texts, word pieces and CPU seconds spent in the model."""

    dimension = MiniLM.dimension

    def __init__(self, threads: int) -> None:
        self.model = MiniLM(threads=threads)
        self.cache: dict[str, np.ndarray] = {}
        self.texts = 0
        self.pieces: list[int] = []
        self.cpu_seconds = 0.0

    def __call__(self, texts: list[str]) -> np.ndarray:
        missing = list(dict.fromkeys(t for t in texts if t not in self.cache))
        if missing:
            start = time.thread_time()  # MiniLM runs on the calling thread
            vectors = self.model(missing)
            self.cpu_seconds += time.thread_time() - start
            self.pieces += [sum(e.attention_mask) for e in self.model._tokenizer.encode_batch(missing)]
            self.texts += len(missing)
            self.cache.update(zip(missing, vectors))
        return np.stack([self.cache[t] for t in texts])


@dataclass
class Index:
    """One database and one BM25 engine over the same passages, and bm25s over them too."""
    label: str
    passages: list[Passage]
    db: zuziz.VectorDatabase
    engine: zuziz.BM25Engine
    doc_of: dict[int, str]           # database id -> document id
    bm25s: object | None
    bm25s_docs: list[str]            # bm25s row -> document id


def parse_config(text: str) -> PassageConfig:
    """'document', or 'STRATEGY:SIZE:OVERLAP' with ':title' after it for a title in front."""
    parts = text.split(":")
    if parts[0] == "document":
        return PassageConfig("document", title="title" in parts[1:])
    if len(parts) not in (3, 4) or (len(parts) == 4 and parts[3] != "title"):
        raise argparse.ArgumentTypeError(f"bad passage config {text!r}")
    return PassageConfig(parts[0], int(parts[1]), int(parts[2]), title=len(parts) == 4)


def bm25s_tokens(texts: list[str], stemmer: object | None) -> list[list[str]]:
    import bm25s
    return bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, return_ids=False,
                          show_progress=False)


def build_index(workdir: str, docs: list[corpus_module.Document], config: PassageConfig,
                encoder: CachedEncoder, stemmer: object | None, use_bm25s: bool) -> Index:
    passages = [p for d in docs for p in cut(d.doc_id, d.title, d.text, config)]
    db_config = zuziz.DatabaseConfig()
    db_config.path = os.path.join(workdir, f"db{len(os.listdir(workdir))}")
    db_config.dimension = DIMENSION
    db_config.hnsw_ef_search = 400   # over a few thousand vectors: exact in practice
    db = zuziz.VectorDatabase(db_config)
    db.init()
    db.set_text_encoder(encoder)
    records = []
    for p in passages:
        record = zuziz.Metadata()
        record.source_file = p.doc_id
        records.append(record)
    ids = db.add_texts([p.text for p in passages], records)
    engine = zuziz.BM25Engine()
    for vector_id, p in zip(ids, passages):
        try:
            engine.add_document(vector_id, p.text)
        except RuntimeError as error:
            # A passage of punctuation alone (a table rule) has nothing to find.
            if str(error) != "No valid terms in document":
                raise
    retriever = None
    if use_bm25s:
        import bm25s
        retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
        retriever.index(bm25s_tokens([p.text for p in passages], stemmer), show_progress=False)
    return Index(config.label, passages, db, engine, dict(zip(ids, (p.doc_id for p in passages))),
                 retriever, [p.doc_id for p in passages])


@dataclass
class LibraryIndex:
    """A database and its lexical index, filled by the command line's ingest."""
    db: zuziz.VectorDatabase
    engine: zuziz.BM25Engine
    doc_of: dict[str, str]           # source_file -> document id
    passages: int
    words: int
    overlap: int


def build_library_index(workdir: str, docs: list[corpus_module.Document],
                        encoder: CachedEncoder, cutting: tuple[int, int] | None = None
                        ) -> LibraryIndex:
    from zuziz import cli
    from pathlib import Path
    root = Path(workdir) / f"tree{len(os.listdir(workdir))}"
    (root / REPORTS).mkdir(parents=True)
    doc_of = {}
    for i, d in enumerate(docs):
        path = root / REPORTS / f"doc{i:04d}.md"
        path.write_text(d.text, encoding="utf-8")
        doc_of[str(path.resolve())] = d.doc_id
    db_dir = Path(workdir) / f"db{len(os.listdir(workdir))}"
    db_config = zuziz.DatabaseConfig()
    db_config.path = str(db_dir)
    db_config.dimension = DIMENSION
    db_config.hnsw_ef_search = 400
    db = zuziz.VectorDatabase(db_config)
    db.init()
    db.set_text_encoder(encoder)
    engine = zuziz.BM25Engine()
    ingester = cli.Ingester(db, engine, db_dir, root, passages=True)
    if cutting is not None:
        ingester.config.passage_words, ingester.config.passage_overlap_words = cutting
    stats, warnings = ingester.run()
    if stats.errors or warnings or stats.reports_added != len(docs):
        raise SystemExit(f"library ingest: {stats.error_messages} {warnings}")
    return LibraryIndex(db, engine, doc_of, stats.passages_added,
                        ingester.config.passage_words, ingester.config.passage_overlap_words)


def rank_library(index: LibraryIndex, questions: list[scoring.Question]) -> dict[str, list[list[str]]]:
    """The top documents of every question from zuziz.search_documents, per mode."""
    rankings: dict[str, list[list[str]]] = {"vector": [], "bm25": [], "hybrid": []}
    for q in questions:
        for mode, key in (("vector", "vector"), ("lexical", "bm25"), ("hybrid", "hybrid")):
            docs = zuziz.search_documents(index.db, q.question, options(TOP), mode=mode,
                                          engine=index.engine)
            rankings[key].append([index.doc_of[d.source_file] for d in docs])
    return rankings


def top_documents(search: Callable[[int], list[str]], available: int, wanted: int = TOP) -> list[str]:
    """The first `wanted` distinct documents of a passage search, asking for
    more passages until they are found or the index has no more."""
    k = 5 * wanted
    while True:
        hits = search(min(k, available))
        docs = scoring.best_first(hits)
        if len(docs) >= wanted or len(hits) < min(k, available) or k >= available:
            return docs[:wanted]
        k *= 4


def options(k: int) -> zuziz.QueryOptions:
    o = zuziz.QueryOptions()
    o.k = k
    return o


def rank_all(index: Index, questions: list[scoring.Question], stemmer: object | None
             ) -> dict[str, list[list[str]]]:
    n = len(index.passages)
    doc_of = index.doc_of
    hybrid = zuziz.HybridSearchConfig()   # RRF, k = 60
    rankings: dict[str, list[list[str]]] = {"vector": [], "bm25": [], "hybrid": [],
                                            "hybrid_documents": [], "bm25s": []}
    query_tokens = bm25s_tokens([q.question for q in questions], stemmer) if index.bm25s else None
    for i, q in enumerate(questions):
        text = q.question
        vector = top_documents(
            lambda k: [doc_of[r.id] for r in index.db.query_text(text, options(k))], n, FUSED)
        lexical = top_documents(
            lambda k: [doc_of[r.id] for r in index.engine.search(text, k)], n, FUSED)
        rankings["vector"].append(vector[:TOP])
        rankings["bm25"].append(lexical[:TOP])
        rankings["hybrid_documents"].append(scoring.fuse_documents(vector, lexical, hybrid.rrf_k)[:TOP])
        rankings["hybrid"].append(top_documents(
            lambda k: [doc_of[r.id] for r in zuziz.hybrid_query(index.db, index.engine, text,
                                                                options(k), hybrid)], n))
        if index.bm25s is not None:
            tokens = query_tokens[i]

            def search_bm25s(k: int) -> list[str]:
                if not tokens:
                    return []
                rows, scores = index.bm25s.retrieve([tokens], k=k, show_progress=False, n_threads=1)
                return [index.bm25s_docs[int(r)] for r, s in zip(rows[0], scores[0]) if s > 0]
            rankings["bm25s"].append(top_documents(search_bm25s, n))
    if index.bm25s is None:
        del rankings["bm25s"]
    return rankings


def load_stemmer() -> object | None:
    try:
        import Stemmer
    except ModuleNotFoundError:
        return None
    return Stemmer.Stemmer("english")


def row(name: str, scores: dict[str, float]) -> str:
    return f"{name:<52} {scores['r1']:>8.2f} {scores['r5']:>8.2f} {scores['mrr10']:>8.2f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--configs", default="",
                        help="passage cuttings made in Python to compare beside the library's, "
                        "comma-separated, e.g. window:200:50,section:200:0:title")
    parser.add_argument("--library-cutting", metavar="WORDS:OVERLAP",
                        help="windows of the library's passages other than its defaults")
    parser.add_argument("--threads", type=int, default=1, help="MiniLM threads")
    parser.add_argument("--no-bm25s", action="store_true")
    parser.add_argument("--quick", action="store_true",
                        help="the answer documents and 20 others, the first 30 questions")
    args = parser.parse_args()
    configs = [parse_config(c) for c in args.configs.split(",") if c]

    here = os.path.dirname(os.path.abspath(__file__))
    docs = corpus_module.load_corpus()
    questions = scoring.load_questions(os.path.join(here, "questions.jsonl"))
    texts = {d.doc_id: d.text for d in docs}
    found = scoring.problems(questions, texts)
    if found:
        print("the question set is not sound:\n  " + "\n  ".join(found), file=sys.stderr)
        return 1
    if args.quick:
        questions = questions[:30]
        wanted = {q.answer for q in questions}
        others = [d.doc_id for d in docs if d.doc_id not in wanted][:20]
        docs = [d for d in docs if d.doc_id in wanted or d.doc_id in others]
    answers = [q.answer for q in questions]
    lengths = [len(d.text.split()) for d in docs]
    depths = [scoring.evidence_depth(q, texts[q.answer]) for q in questions]
    print(f"corpus: {len(docs)} documents from Python {sys.version.split()[0]}'s pydoc topics and "
          f"module docstrings, {sum(lengths)} words, median {statistics.median(lengths):.0f}, "
          f"longest {max(lengths)}")
    print(f"questions: {len(questions)}; answer after word 200 of its document: "
          f"{sum(d > 200 for d in depths)}, median depth {statistics.median(depths):.0f} words")

    stemmer = None if args.no_bm25s else load_stemmer()
    use_bm25s = not args.no_bm25s
    if use_bm25s:
        print(f"bm25s: lucene, k1 1.2, b 0.75, English stop words, "
              f"{'Snowball English stemmer' if stemmer else 'no stemmer (PyStemmer missing)'}")
    encoder = CachedEncoder(args.threads)
    os.makedirs(args.workdir, exist_ok=True)
    wall = time.perf_counter()

    documents = build_index(args.workdir, docs, PassageConfig("document"), encoder, stemmer,
                            use_bm25s)
    by_document = rank_all(documents, questions, stemmer)
    scores = {name: scoring.evaluate(r, answers) for name, r in by_document.items()}
    print()
    print(f"{'system':<52} {'recall@1':>8} {'recall@5':>8} {'MRR@10':>8}")
    print(row("document vectors (one per document)", scores["vector"]))
    print(row("BM25Engine, documents", scores["bm25"]))
    if "bm25s" in scores:
        print(row("bm25s, documents", scores["bm25s"]))
    print(row("RRF(document vectors, BM25Engine)", scores["hybrid"]))

    cutting = (tuple(int(x) for x in args.library_cutting.split(":"))
               if args.library_cutting else None)
    library = build_library_index(args.workdir, docs, encoder, cutting)
    ranked = rank_library(library, questions)
    lib = {name: scoring.evaluate(r, answers) for name, r in ranked.items()}
    print(f"-- the library's passages ({library.words}-word windows, overlap "
          f"{library.overlap}): {library.passages} passages, zuziz.search_documents")
    print(row("  vector", lib["vector"]))
    print(row("  lexical (BM25Engine over the passages)", lib["bm25"]))
    print(row("  hybrid (RRF)", lib["hybrid"]))

    for config in configs:
        index = build_index(args.workdir, docs, config, encoder, stemmer, use_bm25s)
        ranked = rank_all(index, questions, stemmer)
        got = {name: scoring.evaluate(r, answers) for name, r in ranked.items()}
        words = [len(p.text.split()) for p in index.passages]
        print(f"-- passages: {config.label}: {len(index.passages)} passages, "
              f"median {statistics.median(words):.0f} words")
        print(row("  passage vectors (best passage per document)", got["vector"]))
        print(row("  BM25Engine, passages", got["bm25"]))
        if "bm25s" in got:
            print(row("  bm25s, passages", got["bm25s"]))
        print(row("  hybrid: RRF(passage vectors, BM25Engine passages)", got["hybrid"]))
        print(row("  RRF of the two document rankings above", got["hybrid_documents"]))

    pieces = encoder.pieces
    print()
    print(f"MiniLM: {encoder.texts} texts, {sum(pieces)} word pieces "
          f"({sum(p >= MiniLM.max_tokens for p in pieces)} texts cut at {MiniLM.max_tokens}), "
          f"{encoder.cpu_seconds:.1f} CPU s, {sum(pieces) / max(encoder.cpu_seconds, 1e-9):.0f} "
          f"word pieces per CPU second; run {time.perf_counter() - wall:.0f} s wall")
    bm25 = max((scores["bm25"], lib["bm25"]), key=lambda s: (s["r1"], s["mrr10"]))
    print(f"retrieval: hybrid_r1={lib['hybrid']['r1']:.2f} hybrid_mrr10={lib['hybrid']['mrr10']:.2f} "
          f"bm25_r1={bm25['r1']:.2f} bm25_mrr10={bm25['mrr10']:.2f} "
          f"passage_r1={lib['vector']['r1']:.2f} document_r1={scores['vector']['r1']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
