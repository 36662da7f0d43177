"""Ranges on the market figures (QueryOptions.vix_min and the like) in every
search mode, checked against a NumPy brute force over the records."""

import numpy as np
import pytest

import zuziz

FIGURES = ["gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y"]
DIM = 16
N = 400
WORDS = ["gold", "silver", "dollar", "yield", "rally", "slump", "fed", "oil"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A database of N vectors whose records carry random figures (each one
    absent a quarter of the time), with a BM25 engine over their texts."""
    rng = np.random.default_rng(7)
    config = zuziz.DatabaseConfig()
    config.path = str(tmp_path_factory.mktemp("figures") / "db")
    config.dimension = DIM
    db = zuziz.VectorDatabase(config)
    db.init()
    vectors = rng.normal(size=(N, DIM)).astype(np.float32)
    engine = zuziz.BM25Engine()
    records = []
    for i in range(N):
        m = zuziz.Metadata()
        m.type = zuziz.Journal if i % 3 else zuziz.WeeklyRundown
        m.date = f"2025-03-{1 + i % 28:02d}"
        m.source_file = f"/tree/{i}.md"
        for name in FIGURES:
            if rng.random() < 0.75:
                setattr(m, name, float(rng.uniform(0, 40)))
        vid = db.add_vector(vectors[i], m)
        engine.add_document(vid, " ".join(rng.choice(WORDS, size=6)))
        records.append(db.get_metadata(vid))
    return db, engine, vectors, records


# (name, options set on a QueryOptions)
CASES = [
    ("vix above 20", {"vix_min": 20.0}),
    ("vix at most 10", {"vix_max": 10.0}),
    ("gold within a band", {"gold_price_min": 10.0, "gold_price_max": 25.0}),
    ("two figures and a kind", {"gsr_min": 5.0, "dxy_max": 30.0,
                                "type_filter": zuziz.WeeklyRundown}),
    ("range with a date range", {"yield_10y_min": 15.0, "date_from": "2025-03-10"}),
    ("silver exactly on a bound", {"silver_price_min": 0.0, "silver_price_max": 40.0}),
]


def make_options(settings, k):
    options = zuziz.QueryOptions()
    options.k = k
    for name, value in settings.items():
        setattr(options, name, value)
    return options


def passes(record, settings):
    """The oracle: every set filter, written again from the record's fields."""
    for name in FIGURES:
        low, high = settings.get(f"{name}_min"), settings.get(f"{name}_max")
        if low is None and high is None:
            continue
        value = getattr(record, name)
        if value is None or (low is not None and value < low) or (
                high is not None and value > high):
            return False
    if "type_filter" in settings and record.type != settings["type_filter"]:
        return False
    if "date_from" in settings and record.date < settings["date_from"]:
        return False
    return True


def test_query_options_figure_ranges_default_to_absent():
    options = zuziz.QueryOptions()
    for name in FIGURES:
        assert getattr(options, f"{name}_min") is None
        assert getattr(options, f"{name}_max") is None


@pytest.mark.parametrize("name,settings", CASES, ids=[c[0] for c in CASES])
def test_figure_ranges_in_every_mode(corpus, name, settings):
    db, engine, vectors, records = corpus
    k = 10
    query = np.random.default_rng(len(name)).normal(size=DIM).astype(np.float32)
    allowed = np.array([passes(r, settings) for r in records])
    assert 0 < allowed.sum() < N

    # Vector, exhaustive: exactly the k nearest passing vectors (cosine).
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    distance = 1.0 - unit @ (query / np.linalg.norm(query))
    distance[~allowed] = np.inf
    expected = [records[i].id for i in np.argsort(distance)[:min(k, allowed.sum())]]
    options = make_options(settings, k)
    options.exhaustive_filter = True
    assert [r.id for r in db.query_vector(query, options)] == expected

    # Vector, graph search with the filter on each candidate: every hit passes.
    hits = db.query_vector(query, make_options(settings, k))
    assert hits and all(passes(h.metadata, settings) for h in hits)

    # Lexical: the engine's order, keeping the passing records, k of them.
    text = "gold dollar rally"
    ranked = [r.id for r in engine.search(text, k=N)]
    by_id = {r.id: r for r in records}
    lexical_expected = [i for i in ranked if passes(by_id[i], settings)][:k]
    got = zuziz.lexical_query(db, engine, text, make_options(settings, k))
    assert [r.id for r in got] == lexical_expected

    # Hybrid: only passing records, from either side.
    fused = zuziz.hybrid_query(db, engine, text, make_options(settings, k), vector=query)
    assert fused and all(passes(by_id[r.id], settings) for r in fused)

    # Documents (each vector is a document stored whole here).
    for mode in ("vector", "lexical", "hybrid"):
        docs = zuziz.search_documents(db, text, make_options(settings, k), mode=mode,
                                      engine=engine, vector=query)
        assert len(docs) == min(k, allowed.sum()), mode
        assert all(passes(d.metadata, settings) for d in docs), mode
        if mode == "vector":
            assert [d.metadata.id for d in docs] == expected
