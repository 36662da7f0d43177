"""Hybrid search demonstration: index a handful of market notes in a BM25
engine (and, when this build of zuziz has the database, in a vector database
with random vectors), run lexical queries and show a reciprocal-rank fusion of
the vector list and the lexical list next to its two inputs.

Run from any directory: python demo/hybrid_demo.py
"""

import os
import tempfile

import numpy as np

import zuziz

NOTES = [
    ("2025-03-10", "Gold rallies to a record as the dollar weakens after soft payrolls."),
    ("2025-03-11", "Silver lags gold; the gold-silver ratio rises above 90."),
    ("2025-03-12", "Fed holds rates steady; Treasury yields slip and gold holds gains."),
    ("2025-03-13", "Copper miners slide on weak Chinese demand and rising inventories."),
    ("2025-03-14", "Weekly rundown: gold up 2%, silver flat, DXY down, VIX elevated."),
    ("2025-03-17", "Central bank gold buying continues; bullion demand from ETFs improves."),
    ("2025-03-18", "Pre-market: gold futures steady ahead of CPI; silver bid."),
    ("2025-03-19", "Oil falls as inventories build; energy stocks drag the index lower."),
]
QUERIES = ["gold rally", "silver ratio", "rates yields", "inventories"]
DIM = 32


def show_lexical(engine, query):
    print(f"  query {query!r}")
    for r in engine.search(query, k=3):
        print(f"    id={r.id:<3} score={r.score:7.4f} matched={r.matched_terms}")


def show_fusion(label, vector_results, lexical_results, fused):
    print(f"\n{label}")
    print("  vector list : " + (", ".join(f"{r.id}({r.score:.3f})" for r in vector_results)
                                or "(none)"))
    print("  lexical list: " + ", ".join(f"{r.id}({r.score:.3f})" for r in lexical_results))
    print("  RRF fused   :")
    for r in fused:
        print(f"    id={r.id:<3} combined={r.combined_score:.6f} vector={r.vector_score:.3f} "
              f"lexical={r.lexical_score:.3f} keywords={r.matched_keywords}")


def run(tmp, vectors, rng, have_database):
    db = None
    if have_database:
        config = zuziz.DatabaseConfig()
        config.path = os.path.join(tmp, "db")
        config.dimension = DIM
        db = zuziz.VectorDatabase(config)
        db.init()
        ids = []
        for (date, _), v in zip(NOTES, vectors):
            meta = zuziz.Metadata()
            meta.date = date
            ids.append(db.add_vector(v, meta))
    else:
        ids = list(range(1, len(NOTES) + 1))

    engine = zuziz.BM25Engine()
    for doc_id, (_, text) in zip(ids, NOTES):
        engine.add_document(doc_id, text)
    print(f"BM25 engine: {engine.document_count()} documents, {engine.term_count()} terms, "
          f"average length {engine.average_document_length():.2f}")
    for query in QUERIES:
        show_lexical(engine, query)
    print("Saving the engine (its log line goes to standard error):", flush=True)
    engine.save(os.path.join(tmp, "notes.bm25"))

    query = "gold holds"
    lexical = engine.search(query, k=5)
    hybrid = zuziz.HybridSearchEngine()  # RRF, rrf_k 60
    if db is not None:
        # The vector query: the vector of note 3 with a little noise.
        options = zuziz.QueryOptions()
        options.k = 5
        probe = vectors[2] + 0.1 * rng.standard_normal(DIM).astype(np.float32)
        vector_results = db.query_vector(probe, options)
        fused = hybrid.combine(vector_results, lexical, k=5)
        show_fusion(f"Hybrid search for {query!r} (vector database + BM25)",
                    vector_results, lexical, fused)
    else:
        fused = hybrid.combine([], lexical, k=5)
        show_fusion(f"Hybrid search for {query!r} (no database in this build: lexical only)",
                    [], lexical, fused)
        # The same fusion by hand, against the lexical list shifted by one rank.
        shifted = lexical[1:] + lexical[:1]
        ranks = {r.id: i + 1 for i, r in enumerate(shifted)}
        print("\n  RRF of the lexical list with a shifted copy of itself:")
        for i, r in enumerate(lexical):
            score = zuziz.HybridSearchEngine.reciprocal_rank_fusion(i + 1, ranks[r.id], 60)
            print(f"    id={r.id:<3} rrf={score:.6f}")



def main():
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((len(NOTES), DIM)).astype(np.float32)
    have_database = all(hasattr(zuziz, n) for n in
                        ("VectorDatabase", "DatabaseConfig", "Metadata", "QueryOptions"))

    start_dir = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the engine's save writes vectordb.log into the working directory
        try:
            run(tmp, vectors, rng, have_database)
        finally:
            os.chdir(start_dir)


if __name__ == "__main__":
    main()
