"""The lexical and hybrid search classes of zuziz: surface, docstrings,
keyword arguments, errors, BM25 scores against an independent reference and
result fusion."""

import math
import pickle
import re

import numpy as np
import pytest

import zuziz


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    # Saving logs to vectordb.log in the working directory.
    monkeypatch.chdir(tmp_path)


# ---------------------------------------------------------------- surface

# The registration order of every name is checked in test_module.py.
def test_no_names_beyond_the_surface():
    assert not hasattr(zuziz.BM25Engine, "load")
    assert not hasattr(zuziz, "KeywordExtractor")
    assert not hasattr(zuziz, "QueryRewriter")


PROPERTY_DOCS = [
    ("BM25Config", "k1", "Term frequency saturation parameter (default: 1.2)"),
    ("BM25Config", "b", "Length normalization parameter (default: 0.75)"),
    ("BM25Config", "min_term_length", "Minimum term length (default: 2)"),
    ("BM25Config", "use_stemming", "Enable Porter stemming (default: true)"),
    ("BM25Config", "case_sensitive", "Case sensitive search (default: false)"),
    ("BM25Result", "id", "Document ID"),
    ("BM25Result", "score", "BM25 score"),
    ("BM25Result", "matched_terms", "List of matched terms"),
    ("HybridSearchConfig", "vector_weight", "Weight for vector search (default: 0.7)"),
    ("HybridSearchConfig", "lexical_weight", "Weight for lexical search (default: 0.3)"),
    ("HybridSearchConfig", "fusion", "Fusion method (default: RRF)"),
    ("HybridSearchConfig", "rrf_k", "RRF constant (default: 60)"),
    ("HybridSearchConfig", "rerank", "Apply reranking (default: true)"),
    ("HybridResult", "id", "Document ID"),
    ("HybridResult", "combined_score", "Combined score"),
    ("HybridResult", "vector_score", "Vector similarity score"),
    ("HybridResult", "lexical_score", "Lexical (BM25) score"),
    ("HybridResult", "matched_keywords", "Matched keywords from lexical search"),
]


@pytest.mark.parametrize("cls,name,doc", PROPERTY_DOCS)
def test_property_docstrings(cls, name, doc):
    prop = vars(getattr(zuziz, cls))[name]
    assert isinstance(prop, property)
    assert prop.__doc__ == doc
    writable = cls.endswith("Config")
    assert (prop.fset is not None) == writable


METHOD_DOCS = [
    ("BM25Engine", "__init__", "Create BM25 engine with default config"),
    ("BM25Engine", "__init__", "Create BM25 engine with custom config"),
    ("BM25Engine", "add_document", "Add document to index"),
    ("BM25Engine", "remove_document", "Remove document from index"),
    ("BM25Engine", "update_document", "Update document in index"),
    ("BM25Engine", "search", "Search documents"),
    ("BM25Engine", "document_count", "Get number of indexed documents"),
    ("BM25Engine", "term_count", "Get number of unique terms"),
    ("BM25Engine", "average_document_length", "Get average document length"),
    ("BM25Engine", "save", "Save index to file"),
    ("HybridSearchEngine", "__init__", "Create hybrid search engine with default config"),
    ("HybridSearchEngine", "__init__", "Create hybrid search engine with custom config"),
    ("HybridSearchEngine", "combine", "Combine vector and lexical search results"),
    ("HybridSearchEngine", "weighted_sum", "Calculate weighted sum fusion"),
    ("HybridSearchEngine", "reciprocal_rank_fusion", "Calculate RRF fusion"),
    ("HybridSearchEngine", "comb_sum", "Calculate CombSUM fusion"),
    ("HybridSearchEngine", "comb_mnz", "Calculate CombMNZ fusion"),
]


@pytest.mark.parametrize("cls,name,doc", METHOD_DOCS)
def test_method_docstrings(cls, name, doc):
    # The binding library puts the signature first; the docstring is a line
    # of its own.
    assert doc in getattr(getattr(zuziz, cls), name).__doc__.splitlines()


@pytest.mark.parametrize("cls", ["BM25Config", "BM25Result", "HybridSearchConfig",
                                 "HybridResult"])
def test_record_constructors_have_no_docstring(cls):
    lines = [l for l in getattr(zuziz, cls).__init__.__doc__.splitlines() if l.strip()]
    assert len(lines) == 1 and lines[0].startswith("__init__(")


def test_argument_names_and_defaults():
    assert re.search(r"search\(self: zuziz\.BM25Engine, query: str, k: .*= 10, "
                     r"min_score: .*= 0\.0\)", zuziz.BM25Engine.search.__doc__)
    assert re.search(r"combine\(self: zuziz\.HybridSearchEngine, vector_results: .*, "
                     r"lexical_results: .*, k: .*= 10\)", zuziz.HybridSearchEngine.combine.__doc__)
    rrf_sig = zuziz.HybridSearchEngine.reciprocal_rank_fusion.__doc__.splitlines()[0]
    assert "vec_rank" in rrf_sig and "lex_rank" in rrf_sig and "=" not in rrf_sig
    for static in ["weighted_sum", "reciprocal_rank_fusion", "comb_sum", "comb_mnz"]:
        assert isinstance(vars(zuziz.HybridSearchEngine)[static], staticmethod)


# ---------------------------------------------------------------- records

def test_config_defaults_and_round_trip():
    c = zuziz.BM25Config()
    assert (c.k1, c.b, c.min_term_length, c.use_stemming, c.case_sensitive) == \
        (pytest.approx(1.2), 0.75, 2, True, False)
    c.k1, c.b, c.min_term_length, c.use_stemming, c.case_sensitive = 2.0, 0.5, 3, False, True
    assert (c.k1, c.b, c.min_term_length, c.use_stemming, c.case_sensitive) == \
        (2.0, 0.5, 3, False, True)
    h = zuziz.HybridSearchConfig()
    assert h.vector_weight == pytest.approx(0.7) and h.lexical_weight == pytest.approx(0.3)
    assert h.fusion == zuziz.FusionMethod.RRF and h.rrf_k == 60 and h.rerank is True
    h.fusion = zuziz.Borda
    h.rrf_k = 1
    assert h.fusion == zuziz.FusionMethod.Borda and h.rrf_k == 1
    with pytest.raises(TypeError):
        h.rrf_k = -1
    r = zuziz.HybridResult()
    assert (r.id, r.combined_score, r.vector_score, r.lexical_score, r.matched_keywords) == \
        (0, 0.0, 0.0, 0.0, [])
    assert not hasattr(r, "metadata")
    b = zuziz.BM25Result()
    assert (b.id, b.score, b.matched_terms) == (0, 0.0, [])
    with pytest.raises(AttributeError):
        b.score = 1.0


def test_fusion_method_enumeration():
    F = zuziz.FusionMethod
    assert [(m.name, m.value) for m in F.__members__.values()] == [
        ("WeightedSum", 0), ("RRF", 1), ("CombSUM", 2), ("CombMNZ", 3), ("Borda", 4)]
    assert zuziz.RRF is F.RRF and int(zuziz.Borda) == 4 and F.Borda.__index__() == 4
    assert F.__doc__ == (
        "Members:\n\n  WeightedSum : Weighted combination of scores"
        "\n\n  RRF : Reciprocal Rank Fusion"
        "\n\n  CombSUM : Sum of normalized scores"
        "\n\n  CombMNZ : CombSUM * number of matching systems"
        "\n\n  Borda : Borda count voting")
    assert repr(F.CombMNZ) == "<FusionMethod.CombMNZ: 3>" and str(F.CombMNZ) == "FusionMethod.CombMNZ"
    assert F(2) == F.CombSUM and F(7).name == "???"
    assert F.RRF != 1 and F.RRF == F(1) and hash(F.RRF) == hash(F(1))
    assert pickle.loads(pickle.dumps(F.Borda)) == F.Borda
    with pytest.raises(TypeError):
        F.RRF < F.Borda  # noqa: B015


# ---------------------------------------------------------------- BM25 engine

def test_engine_basics_and_keywords():
    e = zuziz.BM25Engine()
    assert e.search("the and of") == []  # empty engine: no query check
    e.add_document(1, "gold price rises")
    e.add_document(id=2, content="silver lags while gold holds")
    assert (e.document_count(), e.term_count()) == (2, 7)
    assert e.average_document_length() == 4.0
    results = e.search(query="gold", k=5, min_score=0.1)
    assert [r.id for r in results] == [1, 2]
    assert results[0].matched_terms == ["gold"]
    assert isinstance(results, list) and isinstance(results[0], zuziz.BM25Result)
    assert e.search("gold", 1)[0].id == 1
    assert e.search("gold gold")[0].matched_terms == ["gold", "gold"]
    e.update_document(id=1, content="copper")
    e.remove_document(id=2)
    assert (e.document_count(), e.term_count()) == (1, 1)

    single = zuziz.BM25Engine(config=zuziz.BM25Config())
    single.add_document(1, "gold price rises")
    assert single.search("Gold")[0].score == pytest.approx(math.log(4 / 3), rel=1e-6)


@pytest.mark.parametrize("call,message", [
    (lambda e: e.add_document(1, "again"), "Document already exists"),
    (lambda e: e.add_document(2, "the of ?!"), "No valid terms in document"),
    (lambda e: e.update_document(1, "the"), "No valid terms in document"),
    (lambda e: e.remove_document(5), "Document not found: 5"),
    (lambda e: e.search("the and of"), "No valid terms in query"),
    (lambda e: e.save("/nonexistent/dir/x.bm25"),
     "Failed to open file for writing: /nonexistent/dir/x.bm25"),
])
def test_engine_errors_raise_runtime_error_with_the_message(call, message):
    e = zuziz.BM25Engine()
    e.add_document(1, "gold")
    with pytest.raises(RuntimeError) as info:
        call(e)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda e: e.add_document(-1, "gold"),
    lambda e: e.search("gold", k="ten"),
    lambda e: e.search("gold", k=-1),
    lambda e: e.add_document(1),
    lambda: zuziz.HybridSearchEngine().combine([], [zuziz.HybridResult()]),
    lambda: zuziz.HybridSearchEngine().combine("", []),
    lambda: zuziz.HybridSearchEngine().combine([], b""),
    lambda: zuziz.HybridSearchEngine.reciprocal_rank_fusion(1, 2),
])
def test_unmatched_arguments_raise_type_error(call):
    e = zuziz.BM25Engine()
    with pytest.raises(TypeError):
        call(e) if call.__code__.co_argcount else call()


def test_save_writes_the_file_and_a_log_line(tmp_path, capfd):
    e = zuziz.BM25Engine()
    e.add_document(7, "Gold rallies")
    e.add_document(3, "Silver lags\nwhile gold holds")
    path = tmp_path / "engine.bm25"
    assert e.save(path=str(path)) is None
    lines = path.read_bytes().split(b"\n")
    assert lines[:10] == [b"BM25_ENGINE_V1", b"k1=1.2", b"b=0.75", b"min_term_length=2",
                          b"use_stemming=1", b"case_sensitive=0", b"total_documents=2",
                          b"total_terms=7", b"avg_doc_length=3.5", b"DOCUMENTS_START"]
    assert sorted(lines[10:12]) == [b"3\t5\tSilver lags\\nwhile gold holds", b"7\t2\tGold rallies"]
    assert lines[12:] == [b"DOCUMENTS_END", b""]
    # One INFO line on standard error (and in the process's log file).
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \[INFO\] .+:\d+ - "
                        r"Saved BM25 engine to: " + re.escape(str(path)), err[0])
    with pytest.raises(RuntimeError):
        e.save(str(tmp_path / "missing" / "x.bm25"))
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- BM25 scores

STOP_WORDS = {"a", "an", "and", "are", "as", "at", "be", "by", "for", "from", "has", "he", "in",
              "is", "it", "its", "of", "on", "that", "the", "to", "was", "were", "will", "with",
              "this", "but", "they", "have"}
WORD = re.compile(rb"[A-Za-z0-9_-]+")


def py_stem(w):
    if len(w) <= 3:
        return w
    if w.endswith("ing"):
        return w[:-3]
    if w.endswith("ed"):
        return w[:-2]
    if w.endswith("s"):
        return w if w.endswith("ss") else w[:-1]
    return w


def py_analyze(text):
    out = []
    for tok in WORD.findall(text.encode("utf-8")):
        t = tok.decode("ascii").lower()
        if len(t) >= 2 and t not in STOP_WORDS:
            out.append(py_stem(t))
    return out


def english_corpus(n=400):
    """Paragraphs of the Python reference documentation shipped with the
    interpreter: real English prose, no download needed."""
    from pydoc_data.topics import topics
    docs = []
    for key in sorted(topics):
        for para in topics[key].split("\n\n"):
            para = " ".join(para.split())
            if len(py_analyze(para)) >= 5:
                docs.append(para)
    assert len(docs) >= n
    return docs[:n]


def reference_scores(docs_terms, query_terms, k1=1.2, b=0.75):
    """Okapi BM25 as the engine defines it: idf in double with N - df in
    integers, dl * b in single precision, sums rounded to single precision."""
    n = len(docs_terms)
    avgdl = sum(len(t) for t in docs_terms) / n
    tfs = [{} for _ in docs_terms]
    df = {}
    for i, terms in enumerate(docs_terms):
        for t in terms:
            tfs[i][t] = tfs[i].get(t, 0) + 1
        for t in tfs[i]:
            df[t] = df.get(t, 0) + 1
    k1d, bd = float(np.float32(k1)), float(np.float32(b))
    scores = {}
    for t in query_terms:
        if t not in df:
            continue
        idf = math.log((float(n - df[t]) + 0.5) / (df[t] + 0.5) + 1.0)
        for i, tf in enumerate(tfs):
            f = tf.get(t)
            if f is None:
                continue
            dl_b = float(np.float32(len(docs_terms[i])) * np.float32(b))
            c = idf * f * (k1d + 1.0) / (f + k1d * (1.0 - bd + dl_b / avgdl))
            scores[i] = float(np.float32(scores.get(i, 0.0) + c))
    return scores


QUERIES = ["class method", "exception handling", "the value of an expression",
           "import module package", "string format format", "iterator generator yield",
           "keyword arguments default"]


def build_engine(docs, k1=1.2, b=0.75):
    config = zuziz.BM25Config()
    config.k1, config.b = k1, b
    engine = zuziz.BM25Engine(config)
    for i, d in enumerate(docs):
        engine.add_document(i, d)
    return engine


@pytest.fixture(scope="module")
def corpus_engine():
    docs = english_corpus()
    return docs, build_engine(docs)


# With b = 0.3 the single-precision product dl * b differs from the double
# one, so this case also pins the precision rules.
@pytest.mark.parametrize("k1,b", [(1.2, 0.75), (1.5, 0.3)])
def test_scores_match_the_reference_formula(corpus_engine, k1, b):
    docs, engine = corpus_engine
    if (k1, b) != (1.2, 0.75):
        engine = build_engine(docs, k1, b)
    docs_terms = [py_analyze(d) for d in docs]
    assert engine.average_document_length() == pytest.approx(
        sum(map(len, docs_terms)) / len(docs), rel=1e-6)
    for q in QUERIES:
        expected = reference_scores(docs_terms, py_analyze(q), k1, b)
        got = engine.search(q, k=len(docs))
        assert {r.id: r.score for r in got} == expected, q
        # Best first; equal scores by id.
        assert [r.id for r in got] == sorted(expected, key=lambda i: (-expected[i], i))
        top = engine.search(q, k=10)
        assert [r.id for r in top] == [r.id for r in got[:10]]
        for r in top:
            qt = py_analyze(q)
            assert r.matched_terms == [t for t in qt if t in docs_terms[r.id]]


def test_scores_match_bm25s_lucene_times_k1_plus_1(corpus_engine):
    bm25s = pytest.importorskip("bm25s")
    docs, engine = corpus_engine
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index([py_analyze(d) for d in docs], show_progress=False)
    for q in QUERIES:
        terms = list(dict.fromkeys(py_analyze(q)))  # bm25s sums repeats differently
        theirs = retriever.get_scores(terms) * 2.2
        ours = {r.id: r.score for r in engine.search(" ".join(terms), k=len(docs))}
        assert set(ours) == set(np.flatnonzero(theirs > 0).tolist())
        for i, s in ours.items():
            assert s == pytest.approx(float(theirs[i]), rel=2e-5)


# ---------------------------------------------------------------- fusion

def test_combine_with_lexical_results_only():
    e = zuziz.BM25Engine()
    for i, text in enumerate(["gold gold rally", "gold", "silver gold", "copper"]):
        e.add_document(10 + i, text)
    lexical = e.search("gold", k=10)
    assert zuziz.HybridSearchEngine().combine([], []) == []
    assert zuziz.HybridSearchEngine().combine(vector_results=[], lexical_results=lexical, k=0) == []

    fused = zuziz.HybridSearchEngine().combine([], lexical)
    assert [r.id for r in fused] == [r.id for r in lexical]
    assert fused[0].combined_score == pytest.approx(1 / 61)
    assert fused[0].matched_keywords == ["gold"] and fused[0].vector_score == 0.0
    assert fused[0].lexical_score == lexical[0].score

    cfg = zuziz.HybridSearchConfig()
    cfg.fusion = zuziz.WeightedSum
    fused = zuziz.HybridSearchEngine(config=cfg).combine([], lexical, k=2)
    assert len(fused) == 2 and fused[0].combined_score == pytest.approx(0.3)
    cfg.fusion = zuziz.Borda
    fused = zuziz.HybridSearchEngine(cfg).combine([], lexical)
    assert [r.combined_score for r in fused] == [3.0, 2.0, 1.0]


def test_static_formulas():
    H = zuziz.HybridSearchEngine
    assert H.weighted_sum(0.5, 0.25, 0.7) == pytest.approx(0.7 * 0.5 + 0.3 * 0.25)
    assert H.weighted_sum(vec_score=1.0, lex_score=0.0, vec_weight=0.5) == 0.5
    assert H.reciprocal_rank_fusion(1, 2, 60) == pytest.approx(1 / 61 + 1 / 62)
    assert H.reciprocal_rank_fusion(vec_rank=0, lex_rank=0, k=1) == 2.0
    assert H.comb_sum(0.5, 0.25) == 0.75
    assert H.comb_mnz(vec_score=0.5, lex_score=0.25, num_systems=2) == 1.5
    assert H().comb_sum(1.0, 1.0) == 2.0
    with pytest.raises(TypeError):
        H.comb_mnz(0.5, 0.25, -1)


def test_combine_with_vector_results(tmp_path):
    if not all(hasattr(zuziz, n) for n in ("QueryResult", "VectorDatabase", "DatabaseConfig")):
        pytest.skip("the database classes are not in this build of zuziz")
    config = zuziz.DatabaseConfig()
    config.path = str(tmp_path / "db")
    config.dimension = 8
    db = zuziz.VectorDatabase(config)
    db.init()
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((4, 8)).astype(np.float32)
    ids = []
    for i, v in enumerate(vectors):
        meta = zuziz.Metadata()
        meta.date = f"2025-01-0{i + 1}"
        ids.append(db.add_vector(v, meta))
    options = zuziz.QueryOptions()
    options.k = 2
    vector_results = db.query_vector(vectors[0], options)
    assert vector_results[0].id == ids[0]
    lexical = zuziz.BM25Engine()
    lexical.add_document(vector_results[1].id, "gold")
    lexical.add_document(999, "gold silver")
    lex = lexical.search("gold")
    fused = zuziz.HybridSearchEngine().combine(vector_results, lex, k=10)
    both = vector_results[1].id
    assert fused[0].id == both
    assert fused[0].vector_score == pytest.approx(vector_results[1].score)
    assert fused[0].matched_keywords == ["gold"]
    assert {r.id for r in fused} == {ids[0], both, 999}
    with pytest.raises(TypeError):
        zuziz.HybridSearchEngine().combine(lex, vector_results)


# ---------------------------------------------------------------- a database and its lexical index

def test_lexical_index_file_and_database_queries(tmp_path):
    names = list(vars(zuziz))
    helpers = ["load_lexical_index", "save_lexical_index", "lexical_query", "hybrid_query"]
    assert [names.index(n) for n in helpers] == sorted(names.index(n) for n in helpers)
    assert names.index(helpers[0]) > names.index("HybridSearchEngine")

    db_dir = tmp_path / "db"
    db = zuziz.rozaze_verudu_vo(str(db_dir))
    engine = zuziz.load_lexical_index(str(db_dir))
    assert engine.document_count() == 0
    texts = {"2025-03-01": ("BULLISH", "gold rallies on rate cut hopes"),
             "2025-03-02": ("BEARISH", "silver slides as the dollar firms"),
             "2025-03-03": ("BULLISH", "gold and silver both climb")}
    for i, (date, (bias, text)) in enumerate(texts.items()):
        m = zuziz.Metadata()
        m.date, m.bias = date, bias
        vector = np.zeros(512, dtype=np.float32)
        vector[i] = 1.0
        engine.add_document(db.add_vector(vector, m), text)
    zuziz.save_lexical_index(engine, str(db_dir))
    assert not (tmp_path / "vectordb.log").exists()  # no log line for this file
    engine = zuziz.load_lexical_index(str(db_dir))
    assert engine.document_count() == 3

    options = zuziz.QueryOptions()
    options.bias_filter = "BULLISH"
    hits = zuziz.lexical_query(db, engine, "silver", options)
    assert [h.id for h in hits] == [3]
    assert list(hits[0].matched_terms) == ["silver"]
    with pytest.raises(RuntimeError, match="^No valid terms in query$"):
        zuziz.lexical_query(db, engine, "the of", zuziz.QueryOptions())

    query = np.zeros(512, dtype=np.float32)
    query[0] = 1.0
    fused = zuziz.hybrid_query(db, engine, "silver", options=options, vector=query)
    assert {r.id for r in fused} == {1, 3}
    assert fused[0].id in (1, 3) and all(r.id != 2 for r in fused)
    with pytest.raises(RuntimeError, match="^Text query requires ONNX Runtime"):
        zuziz.hybrid_query(db, engine, "silver")

    (db_dir / "lexical.bm25").write_text("BM25_ENGINE_V2\n")
    with pytest.raises(RuntimeError, match="^Invalid BM25 engine file format$"):
        zuziz.load_lexical_index(str(db_dir))
