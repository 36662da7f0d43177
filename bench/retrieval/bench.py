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
import hashlib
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
import sets as sets_module  # noqa: E402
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


def key(text: str) -> str:
    """A text's name in an embedding cache file."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class CachedEncoder:
    """MiniLM behind a cache of this run: each distinct text is embedded once.
    Counts the texts, word pieces and CPU seconds spent in the model."""

    dimension = MiniLM.dimension

    def __init__(self, threads: int, cache_file: str | None = None) -> None:
        self.model = MiniLM(threads=threads)
        self.cache: dict[str, np.ndarray] = {}
        self.stored: dict[str, np.ndarray] = {}   # from cache_file, by key()
        self.cache_file = cache_file
        if cache_file and os.path.exists(cache_file):
            with np.load(cache_file, allow_pickle=False) as stored:
                self.stored = dict(zip(stored["keys"].tolist(), stored["vectors"]))
        self.texts = 0
        self.pieces: list[int] = []
        self.cpu_seconds = 0.0

    def __call__(self, texts: list[str]) -> np.ndarray:
        for t in texts:
            if t not in self.cache and key(t) in self.stored:
                self.cache[t] = self.stored[key(t)]
        missing = list(dict.fromkeys(t for t in texts if t not in self.cache))
        if missing:
            start = time.thread_time()  # MiniLM runs on the calling thread
            vectors = self.model(missing)
            self.cpu_seconds += time.thread_time() - start
            self.pieces += [sum(e.attention_mask) for e in self.model._tokenizer.encode_batch(missing)]
            self.texts += len(missing)
            self.cache.update(zip(missing, vectors))
        return np.stack([self.cache[t] for t in texts])

    def save(self) -> None:
        """Keeps the vectors for later runs in cache_file, when one was given."""
        if self.cache_file and self.cache:
            self.stored.update((key(t), v) for t, v in self.cache.items())
            keys = list(self.stored)
            np.savez(self.cache_file, keys=np.array(keys),
                     vectors=np.stack([self.stored[k] for k in keys]))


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


def build_library_index(workdir: str, files: list[tuple[str, str, str]],
                        encoder: CachedEncoder, cutting: tuple[int, int] | None = None
                        ) -> LibraryIndex:
    """Writes files (path relative to the tree, document id, text) as a tree
    and ingests it as `zuziz ingest` does."""
    from zuziz import cli
    from pathlib import Path
    root = Path(workdir) / f"tree{len(os.listdir(workdir))}"
    doc_of = {}
    for relative, doc_id, text in files:
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        doc_of[str(path.resolve())] = doc_id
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
    added = stats.reports_added + stats.journals_added
    if stats.errors or warnings or added != len(files):
        raise SystemExit(f"library ingest: {stats.error_messages} {warnings}")
    return LibraryIndex(db, engine, doc_of, stats.passages_added,
                        ingester.config.passage_words, ingester.config.passage_overlap_words)


def corpus_files(docs: list[corpus_module.Document]) -> list[tuple[str, str, str]]:
    """The corpus's documents as reports of a tree, where any markdown file is ingested."""
    return [(f"{REPORTS}/doc{i:04d}.md", d.doc_id, d.text) for i, d in enumerate(docs)]


def hybrid_config(fusion: str) -> dict[str, object]:
    """The keyword arguments of search_documents for one fusion of the hybrid
    mode: "default" (the documents' search's own), or one of the command
    line's --fusion names, which fuse with HybridSearchEngine."""
    if fusion == "default":
        return {}
    from zuziz import cli
    config = zuziz.HybridSearchConfig()
    config.fusion = cli.FUSIONS[fusion]
    return {"config": config}


def rank_library(index: LibraryIndex, questions: list[scoring.Question],
                 fusions: list[str] = ("default",)) -> dict[str, list[list[str]]]:
    """The top documents of every question from zuziz.search_documents: the
    vector and lexical modes, and the hybrid mode once per fusion
    ("hybrid" for the default, "hybrid:NAME" for the others)."""
    modes = [("vector", "vector", {}), ("bm25", "lexical", {})]
    modes += [("hybrid" if f == "default" else f"hybrid:{f}", "hybrid", hybrid_config(f))
              for f in fusions]
    rankings: dict[str, list[list[str]]] = {key: [] for key, _, _ in modes}
    for q in questions:
        for key, mode, extra in modes:
            try:
                docs = zuziz.search_documents(index.db, q.question, options(TOP), mode=mode,
                                              engine=index.engine, **extra)
            except RuntimeError as error:
                if str(error) != "No valid terms in query":
                    raise
                docs = []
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


SET_COLUMNS = (f"{'':<30} {'all':^20} {'paraphrase':^20} {'own words':^20}\n"
               f"{'mode':<30} " + " ".join([f"{'r@1':>6} {'r@5':>6} {'MRR':>6}"] * 3))


def set_row(name: str, ranking: list[list[str]], questions: list[scoring.Question]) -> str:
    cells = []
    for kind in (None, "paraphrase", "own-words"):
        chosen = [(r, q.answer) for r, q in zip(ranking, questions) if kind in (None, q.kind)]
        got = scoring.evaluate([r for r, _ in chosen], [a for _, a in chosen])
        cells.append(f"{got['r1']:>6.2f} {got['r5']:>6.2f} {got['mrr10']:>6.2f}")
    return f"{name:<30} " + " ".join(cells)


def run_set(workdir: str, name: str, split: str, files: list[tuple[str, str, str]],
            questions: list[scoring.Question], encoder: CachedEncoder, fusions: list[str],
            cutting: tuple[int, int] | None) -> dict[str, dict[str, float]]:
    """Ingests one set's tree, asks its questions in every mode and prints a
    table; returns the scores per mode."""
    index = build_library_index(workdir, files, encoder, cutting)
    ranked = rank_library(index, questions, fusions)
    words = sum(len(text.split()) for _, _, text in files)
    kinds = {k: sum(q.kind == k for q in questions) for k in ("paraphrase", "own-words")}
    print(f"\n== {name} [{split}]: {len(files)} documents, {words} words, {index.passages} "
          f"passages; {len(questions)} questions ({kinds['paraphrase']} paraphrased, "
          f"{kinds['own-words']} in the facts' own words)")
    print(SET_COLUMNS)
    for key, ranking in ranked.items():
        label = {"bm25": "lexical", "hybrid": "hybrid (default)"}.get(key, key)
        print(set_row(label, ranking, questions))
    answers = [q.answer for q in questions]
    return {key: scoring.evaluate(r, answers) for key, r in ranked.items()}


def floor_misses(scores: dict[str, dict[str, float]], key: str = "hybrid",
                 slack: float = 0.02) -> list[str]:
    """The measures (recall@5, MRR@10) where hybrid falls more than slack
    below the better of vector and lexical."""
    return [m for m in ("r5", "mrr10")
            if scores[key][m] < max(scores["vector"][m], scores["bm25"][m]) - slack]


def print_summary(results: list[tuple[str, str, dict[str, dict[str, float]]]],
                  fusions: list[str]) -> None:
    keys = ["vector", "bm25"] + ["hybrid" if f == "default" else f"hybrid:{f}" for f in fusions]
    print("\n== summary: recall@1 / recall@5 / MRR@10 per set and mode; * marks a hybrid "
          "more than 0.02 below the better side on recall@5 or MRR@10")
    for split in (sets_module.TUNING, sets_module.HELD_OUT):
        print(f"-- {split} sets")
        print(f"{'set':<16} " + " ".join(f"{('lexical' if k == 'bm25' else k):>19}" for k in keys))
        for name, set_split, scores in results:
            if set_split != split:
                continue
            cells = []
            for k in keys:
                mark = "*" if k.startswith("hybrid") and floor_misses(scores, k) else " "
                cells.append(f"{scores[k]['r1']:.2f}/{scores[k]['r5']:.2f}/"
                             f"{scores[k]['mrr10']:.2f}{mark}".rjust(19))
            print(f"{name:<16} " + " ".join(cells))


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
                        help="the answer documents and 20 others, the first 30 questions; "
                        "the first 12 facts of each question set")
    parser.add_argument("--fusions", default="default,rrf",
                        help="the hybrid mode's fusions to score on every set, comma-separated: "
                        "default (the documents' search's own) and the command line's --fusion "
                        "names (rrf, weighted, combsum, combmnz, borda)")
    parser.add_argument("--sets", default="",
                        help="only these question sets (comma-separated names; python-docs is "
                        "the corpus above)")
    parser.add_argument("--embedding-cache", metavar="FILE",
                        help="keep MiniLM's vectors in FILE (.npz) across runs")
    args = parser.parse_args()
    configs = [parse_config(c) for c in args.configs.split(",") if c]
    fusions = list(dict.fromkeys(["default"] + [f for f in args.fusions.split(",") if f]))
    wanted_sets = {n for n in args.sets.split(",") if n}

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
    encoder = CachedEncoder(args.threads, args.embedding_cache)
    os.makedirs(args.workdir, exist_ok=True)
    wall = time.perf_counter()

    cutting = (tuple(int(x) for x in args.library_cutting.split(":"))
               if args.library_cutting else None)
    results = []
    scores = lib = None
    if not wanted_sets or "python-docs" in wanted_sets:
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

        library = build_library_index(args.workdir, corpus_files(docs), encoder, cutting)
        ranked = rank_library(library, questions, fusions)
        lib = {name: scoring.evaluate(r, answers) for name, r in ranked.items()}
        print(f"-- the library's passages ({library.words}-word windows, overlap "
              f"{library.overlap}): {library.passages} passages, zuziz.search_documents")
        print(row("  vector", lib["vector"]))
        print(row("  lexical (BM25Engine over the passages)", lib["bm25"]))
        for key in ranked:
            if key.startswith("hybrid"):
                print(row(f"  {key} ({'default fusion' if key == 'hybrid' else 'fusion'})", lib[key]))

        results.append(("python-docs", sets_module.TUNING, lib))

    # The labelled sets: the corpus above as "python-docs" (a tuning set),
    # then sets.py's, tuning sets first; held-out sets are reported, never tuned on.
    for qset in sets_module.load_sets():
        if wanted_sets and qset.name not in wanted_sets:
            continue
        found = sets_module.set_problems(qset)
        if found:
            print(f"the question set {qset.name} is not sound:\n  " + "\n  ".join(found),
                  file=sys.stderr)
            return 1
        chosen = qset.questions
        if args.quick:  # the first 12 facts, both questions of each
            chosen = [q for q in chosen if int(q.qid.split(":")[1]) <= 12]
        files = [(d.path, d.path, d.text) for d in qset.documents]
        results.append((qset.name, qset.split, run_set(
            args.workdir, qset.name, qset.split, files, chosen, encoder, fusions, cutting)))
    encoder.save()

    for config in configs if lib is not None else []:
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
    if results:
        print_summary(results, fusions)
    docs_line = ""
    if lib is not None:
        bm25 = max((scores["bm25"], lib["bm25"]), key=lambda s: (s["r1"], s["mrr10"]))
        docs_line = (f"hybrid_r1={lib['hybrid']['r1']:.2f} hybrid_mrr10={lib['hybrid']['mrr10']:.2f} "
                     f"bm25_r1={bm25['r1']:.2f} bm25_mrr10={bm25['mrr10']:.2f} "
                     f"passage_r1={lib['vector']['r1']:.2f} document_r1={scores['vector']['r1']:.2f} ")
    split_means = []
    for split, label in ((sets_module.TUNING, "tuning"), (sets_module.HELD_OUT, "heldout")):
        chosen = [sc for _, sp, sc in results if sp == split]
        if chosen:
            for m, short in (("r5", "r5"), ("mrr10", "mrr10")):
                mean = statistics.mean(sc["hybrid"][m] for sc in chosen)
                split_means.append(f"{label}_hybrid_{short}={mean:.2f}")
    misses = sum(bool(floor_misses(sc)) for _, _, sc in results)
    print("retrieval: " + docs_line + " ".join(split_means)
          + f" hybrid_below_better_side={misses}/{len(results)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
