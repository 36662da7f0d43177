"""ZuzizVectorStore beyond LangChain's standard tests: reopening, a crash
between the database and the text store, filters, scores and MMR against a
NumPy brute force, bad input, and the README's retriever."""

import asyncio
import json
import pathlib
import re
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores.utils import maximal_marginal_relevance

import zuziz
from zuziz.integrations.langchain import ZuzizVectorStore

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIM = 8


class TableEmbeddings(Embeddings):
    """Looks each text up in a table, so every vector is chosen by the test;
    texts that are not in the table get `fallback`."""

    def __init__(self, table, fallback=None):
        self.table = table
        self.fallback = fallback

    def embed_documents(self, texts):
        return [list(self.table.get(t, self.fallback)) for t in texts]

    def embed_query(self, text):
        return self.embed_documents([text])[0]


def corpus(n=300, seed=5):
    """Texts, seeded vectors and metadata with a rare kind, booleans, ints and lists."""
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(n, DIM)).astype(np.float32)
    texts = [f"text {i}" for i in range(n)]
    metadatas = [{"i": i, "kind": "rare" if i % 50 == 7 else "common", "flag": i % 2 == 0,
                  "n": i % 2, "tags": [i % 3, "x"], "note": {"ü": None}} for i in range(n)]
    return texts, vectors, metadatas


@pytest.fixture
def filled(tmp_path):
    texts, vectors, metadatas = corpus()
    embedding = TableEmbeddings(dict(zip(texts, vectors)))
    store = ZuzizVectorStore(tmp_path / "store", embedding)
    store.add_texts(texts, metadatas, ids=[f"id{i}" for i in range(len(texts))])
    yield store, vectors, metadatas
    store.close()


def brute_force(query, vectors, metric="cosine"):
    """Ids and scores of every vector, nearest first, as the store scores them."""
    if metric == "cosine":
        scores = vectors @ query / (np.linalg.norm(vectors, axis=1) * np.linalg.norm(query))
        order = np.argsort(-scores)
    elif metric == "l2":
        scores = np.linalg.norm(vectors - query, axis=1)
        order = np.argsort(scores)
    else:
        scores = vectors @ query
        order = np.argsort(-scores)
    return order, scores


def rows_of(store):
    """The (id, vector id) rows of an open store, read through its own
    connection (the store keeps its file locked while it is open)."""
    return store._conn.execute("SELECT id, vector_id FROM documents ORDER BY id").fetchall()


# --- Reopening and crashes ---------------------------------------------------

def test_ids_texts_and_metadata_survive_reopening_and_new_ids_do_not_collide(tmp_path):
    path = tmp_path / "store"
    table = {"alpha": [1, 0, 0, 0], "beta": [0, 1, 0, 0], "gamma": [0, 0, 1, 0],
             "beta again": [0, 0.9, 0.1, 0], "delta": [0, 0, 0, 1]}
    embedding = TableEmbeddings(table)
    metadata = {"nested": {"list": [1, 2.5, None, True], "ü": "ß"}, "n": 3}
    with ZuzizVectorStore.from_texts(["alpha", "beta", "gamma"], embedding, path=path,
                                     metadatas=[metadata, {}, {"k": "v"}],
                                     ids=["a", "b", "c"]) as store:
        store.add_texts(["beta again"], [{"replaced": True}], ids=["b"])
        store.delete(["c"])

    with ZuzizVectorStore(path, embedding, create=False) as store:
        assert store.get_by_ids(["a", "b", "c"]) == [
            Document(id="a", page_content="alpha", metadata=metadata),
            Document(id="b", page_content="beta again", metadata={"replaced": True})]
        assert [d.id for d in store.similarity_search_by_vector([0, 1, 0, 0], k=5)] == ["b", "a"]
        store.add_texts(["delta"], ids=["d"])
        assert store.similarity_search_by_vector([0, 0, 0, 1], k=1)[0].id == "d"
        assert len({v for _, v in rows_of(store)}) == 3
        assert len(store._db) == 3  # the replaced and deleted vectors are gone

    with ZuzizVectorStore(path, embedding) as store:
        assert store.delete() and store.get_by_ids(["a", "b", "d"]) == []  # None: every document
        assert len(store._db) == 0 and rows_of(store) == []

    with pytest.raises(ValueError, match="metric 'cosine', not 'l2'"):
        ZuzizVectorStore(path, embedding, metric="l2")
    with pytest.raises(FileNotFoundError, match="no LangChain store here"):
        ZuzizVectorStore(tmp_path / "none", embedding, create=False)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "file").write_text("x")
    with pytest.raises(ValueError, match="not a LangChain store and not empty"):
        ZuzizVectorStore(tmp_path / "other", embedding)


CRASH_AFTER_VECTORS = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[2])
    from test_langchain import TableEmbeddings
    from zuziz.integrations.langchain import ZuzizVectorStore

    def crash(*args):
        os._exit(3)   # the vectors are in the database, their rows not committed
    ZuzizVectorStore._write_rows = crash
    store = ZuzizVectorStore(sys.argv[1], TableEmbeddings({}, fallback=[1, 1, 1, 1]))
    store.add_texts(["lost"], ids=["a"])
""")


def test_vectors_whose_rows_were_not_committed_are_never_shown_and_removed_on_opening(tmp_path):
    path = tmp_path / "store"
    embedding = TableEmbeddings({"kept": [1, 0, 0, 0]}, fallback=[1, 1, 1, 1])
    with ZuzizVectorStore(path, embedding) as store:
        store.add_texts(["kept"], [{"m": 1}], ids=["a"])

    done = subprocess.run([sys.executable, "-c", CRASH_AFTER_VECTORS, str(path),
                           str(pathlib.Path(__file__).parent)], capture_output=True, text=True)
    assert done.returncode == 3, done.stderr
    db = zuziz.open_database(str(path))
    assert len(db) == 2  # the crashed add left its vector behind
    del db

    with ZuzizVectorStore(path, embedding) as store:
        assert len(store._db) == 1
        hits = store.similarity_search_with_score_by_vector([1, 1, 1, 1], k=4)
        assert [(d.id, d.page_content, d.metadata) for d, _ in hits] == [("a", "kept", {"m": 1})]

    # A failed commit in the same process takes its vectors out at once.
    with ZuzizVectorStore(path, embedding) as store:
        store._conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON documents "
                            "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
        with pytest.raises(sqlite3.IntegrityError, match="disk says no"):
            store.add_texts(["other"], ids=["b"])
        assert len(store._db) == 1 and store.get_by_ids(["b"]) == []


def test_async_adds_from_many_tasks_all_land(tmp_path):
    texts, vectors, _ = corpus(n=64)
    store = ZuzizVectorStore(tmp_path / "store", TableEmbeddings(dict(zip(texts, vectors))))

    async def add_all():
        await asyncio.gather(*(store.aadd_texts(texts[i:i + 8], ids=texts[i:i + 8])
                               for i in range(0, 64, 8)))
        return await store.aget_by_ids(texts)

    assert [d.page_content for d in asyncio.run(add_all())] == texts
    assert len(store._db) == 64
    store.close()


# --- Search against a brute force ----------------------------------------------

def matches(metadata, wanted):
    return all(key in metadata and json.dumps(metadata[key]) == json.dumps(value)
               for key, value in wanted.items())


@pytest.mark.parametrize("wanted", [
    {"kind": "rare"},                      # 6 of 300: found by asking again for more
    {"kind": "rare", "flag": False},
    {"flag": True},
    {"n": 1},                              # an int: true is not 1
    {"n": True},                           # nothing: no metadata holds true under "n"
    {"tags": [2, "x"]},
    {"tags": (0, "x")},                    # a tuple matches the stored list
    {"note": {"ü": None}},
    {"missing": None},                     # a key no document has
    {},
])
def test_filter_returns_the_nearest_matching_documents(filled, wanted):
    store, vectors, metadatas = filled
    query = np.random.default_rng(1).normal(size=DIM).astype(np.float32)
    order, _ = brute_force(query, vectors)
    expected = [f"id{i}" for i in order if matches(metadatas[i], wanted)][:5]
    got = store.similarity_search_by_vector(query, k=5, filter=wanted)
    assert [d.id for d in got] == expected
    assert all(matches(d.metadata, wanted) for d in got)


def test_a_callable_filter_and_the_retriever_see_documents(filled):
    store, vectors, metadatas = filled
    query = vectors[10] + 0.01
    order, _ = brute_force(query, vectors)
    odd = [f"id{i}" for i in order if metadatas[i]["i"] % 7 == 3][:3]
    got = store.similarity_search_by_vector(query, k=3, filter=lambda d: d.metadata["i"] % 7 == 3)
    assert [d.id for d in got] == odd

    store.embeddings.table["question"] = query
    retriever = store.as_retriever(search_kwargs={"k": 2, "filter": {"kind": "rare"}})
    rare = [f"id{i}" for i in order if metadatas[i]["kind"] == "rare"][:2]
    assert [d.id for d in retriever.invoke("question")] == rare
    with pytest.raises(TypeError, match="filter must be a dict"):
        store.similarity_search("question", filter=["kind"])


@pytest.mark.parametrize("metric", ["cosine", "l2", "dot_product"])
def test_scores_follow_the_metric(tmp_path, metric):
    texts, vectors, _ = corpus(n=60)
    embedding = TableEmbeddings(dict(zip(texts, vectors)))
    with ZuzizVectorStore(tmp_path / "store", embedding, metric=metric) as store:
        store.add_texts(texts, ids=texts)
        query = np.random.default_rng(2).normal(size=DIM).astype(np.float32)
        order, scores = brute_force(query, vectors, metric)
        hits = store.similarity_search_with_score_by_vector(query, k=4)
        assert [d.id for d, _ in hits] == [texts[i] for i in order[:4]]
        np.testing.assert_allclose([s for _, s in hits], scores[order[:4]], rtol=1e-4, atol=1e-5)
        if metric == "cosine":
            embedding.table["q"] = query
            relevance = store.similarity_search_with_relevance_scores("q", k=4)
            np.testing.assert_allclose([s for _, s in relevance], scores[order[:4]], rtol=1e-4)


def test_mmr_picks_from_the_nearest_with_langchains_rule(filled):
    store, vectors, metadatas = filled
    query = vectors[0] + vectors[1]
    order, _ = brute_force(query, vectors)
    candidates = [i for i in order if metadatas[i]["flag"]][:20]
    chosen = maximal_marginal_relevance(query, [vectors[i] for i in candidates],
                                        lambda_mult=0.3, k=5)
    got = store.max_marginal_relevance_search_by_vector(query, k=5, fetch_k=20, lambda_mult=0.3,
                                                        filter={"flag": True})
    assert [d.id for d in got] == [f"id{candidates[i]}" for i in chosen]


def test_an_empty_store_answers_nothing(tmp_path):
    with ZuzizVectorStore(tmp_path / "store", TableEmbeddings({}, fallback=[1, 2])) as store:
        assert store.similarity_search("anything") == []
        assert store.max_marginal_relevance_search("anything") == []
        assert store.get_by_ids(["x"]) == [] and store.delete(["x"])
        assert not (tmp_path / "store" / "config.json").exists()
        # One store per directory, also before its database exists.
        with pytest.raises(RuntimeError, match="LangChain store is already in use: .*store"):
            ZuzizVectorStore(tmp_path / "store", store.embeddings)
    with ZuzizVectorStore(tmp_path / "store", store.embeddings) as again:
        assert again.similarity_search("anything") == []


# --- Bad input ---------------------------------------------------------------

GOOD = [1.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("texts, embedded, kwargs, error, message", [
    (["x"], [[1.0, 0.0, 0.0]], {}, ValueError,
     r"the embedding of the texts has 3 floats, but the store at .* holds vectors of 4"),
    (["x", "y"], [GOOD, [1.0, float("nan"), 0.0, 0.0]], {}, ValueError,
     "the embedding of text 1 holds NaN or infinite values"),
    (["x"], [[1e39, 0.0, 0.0, 0.0]], {}, ValueError,
     "the embedding of text 0 holds NaN or infinite values"),
    (["x", "y"], [GOOD, [1.0]], {}, ValueError, "vectors of unequal lengths"),
    (["x"], [GOOD], {"metadatas": [{"when": {1, 2}}]}, TypeError,
     "metadata 0 cannot be stored as JSON: Object of type set is not JSON serializable"),
    (["x"], [GOOD], {"metadatas": [{"v": float("nan")}]}, ValueError,
     "metadata 0 cannot be stored as JSON: Out of range float values"),
    (["x"], [GOOD], {"metadatas": ["a string"]}, TypeError, "metadata 0 must be a dict, not str"),
    (["x"], [GOOD], {"metadatas": [{}, {}]}, ValueError, "2 metadatas for 1 texts"),
    (["x"], [GOOD], {"ids": ["a", "b"]}, ValueError, "2 ids for 1 texts"),
    (["x"], [GOOD], {"ids": [7]}, TypeError, "id 0 must be a str, not int"),
])
def test_bad_input_fails_clearly_and_stores_nothing(tmp_path, texts, embedded, kwargs, error,
                                                    message):
    class Fixed(Embeddings):
        def embed_documents(self, given):
            return embedded if given == texts else [GOOD] * len(given)

        def embed_query(self, text):
            return GOOD

    path = tmp_path / "store"
    with ZuzizVectorStore(path, Fixed()) as store:
        store.add_texts(["first"], [{"m": 1}], ids=["a"])
        with pytest.raises(error, match=message):
            store.add_texts(texts, **{"ids": ["a"] * len(texts), **kwargs})
        assert len(store._db) == 1
        assert store.get_by_ids(["a"]) == [Document(id="a", page_content="first", metadata={"m": 1})]
        assert len(rows_of(store)) == 1


def test_a_query_of_the_wrong_dimension_or_with_nan_is_refused(filled):
    store, _, _ = filled
    with pytest.raises(ValueError, match=f"the query embedding has 3 floats, .* holds vectors of {DIM}"):
        store.similarity_search_by_vector([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="the query embedding holds NaN"):
        store.similarity_search_by_vector([float("nan")] * DIM)


# --- Packaging and the README ------------------------------------------------

def test_import_zuziz_loads_no_langchain():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, zuziz, zuziz.integrations\n"
         "print(sorted(m for m in sys.modules if m.startswith('langchain')))"],
        capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def readme_block(title):
    """The first Python block under the README heading `title`."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split(f"\n## {title}\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_retriever_runs_as_written(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    out = subprocess.run([sys.executable, "-c", readme_block("LangChain")],
                         capture_output=True, text=True, cwd=ROOT)
    assert out.returncode == 0, out.stderr
    printed = [line.split() for line in out.stdout.splitlines()]
    assert len(printed) == 3, out.stdout
    assert all(name.endswith(".md") and number.isdigit() for name, number in printed), out.stdout


# --- A damaged store file, and the directory's lifetime -----------------------

def _emptied(path):
    path.write_bytes(b"")


def _garbage(path):
    path.write_bytes(b"not a store at all\n" * 200)


def _tables_dropped(path):
    with sqlite3.connect(path) as conn:
        conn.execute("DROP TABLE documents")


@pytest.mark.parametrize("damage", [_emptied, _garbage, _tables_dropped])
def test_a_damaged_store_file_is_refused_and_its_vectors_kept(tmp_path, damage):
    """A langchain.sqlite3 emptied to 0 bytes opened as a new, empty store, and the
    open then removed every vector of the database as named by no row."""
    path = tmp_path / "store"
    texts, vectors, _ = corpus(20)
    embedding = TableEmbeddings(dict(zip(texts, vectors)))
    with ZuzizVectorStore(path, embedding) as store:
        store.add_texts(texts, ids=texts)
    store_file = path / "langchain.sqlite3"
    original = store_file.read_bytes()
    damage(store_file)
    damaged = store_file.read_bytes()
    for create in (True, False):
        with pytest.raises(RuntimeError) as refused:
            ZuzizVectorStore(path, embedding, create=create)
        assert str(refused.value).startswith(
            f"{store_file}: the LangChain store is damaged (")
        assert str(refused.value).endswith(
            "); nothing was changed. Restore the file from a backup, or move the directory "
            "away and add the documents to a new store")
        assert store_file.read_bytes() == damaged
    db = zuziz.open_database(str(path), read_only=True)
    assert len(db) == 20
    del db
    store_file.write_bytes(original)  # restored from a backup
    with ZuzizVectorStore(path, embedding) as store:
        assert len(store.get_by_ids(texts)) == 20 and len(store._db) == 20


def test_a_store_file_left_empty_before_any_document_is_made_anew(tmp_path):
    """Made first in its directory, a store file that is empty with nothing beside it
    (a crash while it was being made) holds nothing to lose."""
    path = tmp_path / "store"
    path.mkdir()
    (path / "langchain.sqlite3").write_bytes(b"")
    with ZuzizVectorStore(path, TableEmbeddings({}, fallback=[1, 0])) as store:
        assert store.add_texts(["x"], ids=["x"]) == ["x"]


def test_the_last_reference_releases_the_directory_without_the_collector(tmp_path):
    """A store dropped with `del` kept its directory until the garbage collector ran,
    so re-running a notebook cell that opens the same path failed."""
    import gc

    path = tmp_path / "store"
    embedding = TableEmbeddings({}, fallback=[1, 0, 0, 0])
    gc.collect()
    gc.disable()
    try:
        for round_ in range(3):
            store = ZuzizVectorStore(path, embedding)
            store.add_texts([f"text {round_}"], ids=[str(round_)])
            assert len(store.similarity_search("x", k=5)) == round_ + 1
            store.max_marginal_relevance_search("x", k=2)
            del store
        db = zuziz.open_database(str(path))
        del db
        with ZuzizVectorStore(path, embedding) as store:
            # A second store on the path, in this process, says what to do.
            with pytest.raises(RuntimeError) as refused:
                ZuzizVectorStore(path, embedding)
            assert str(refused.value) == (
                f"LangChain store is already in use: {path}; close the other store first "
                "(its close(), or open it in a with block)")
            with pytest.raises(RuntimeError, match="^Database directory is already in use"):
                zuziz.open_database(str(path))
    finally:
        gc.enable()


# --- Splitting documents as the ingest does ------------------------------------

FACTS = [
    ("A refinery in Western Australia shipped forty-one tonnes of silver bars to Mumbai.",
     "how many tonnes of silver bars did the Western Australia refinery ship to Mumbai?"),
    ("Strikes at two Chilean mines cut copper output by nine percent in the quarter.",
     "by how much did strikes at Chilean mines cut copper output?"),
    ("The central bank of Poland bought twelve tonnes of bullion for its reserves.",
     "how many tonnes of bullion did the central bank of Poland buy?"),
    ("A cold snap lifted natural gas demand in the northern states to a January record.",
     "what lifted natural gas demand in the northern states to a record?"),
]


def long_report(seed, fact):
    """About 700 words of figures and commentary (more word pieces than words), the fact
    last: past what an encoder reads of the whole file."""
    rng = np.random.default_rng(seed)
    lines = [f"# Report {seed}", ""]
    for i in range(40):
        price = rng.uniform(1500, 3000)
        lines.append(f"Session {i}: gold closed at ${price:,.2f}, yields at "
                     f"{rng.uniform(3, 5):.3f}% and the dollar index at {rng.uniform(95, 110):.2f} "
                     "while desks traded the range.")
    lines += ["", fact, ""]
    return "\n".join(lines)


def test_the_splitter_cuts_as_the_ingest_and_finds_facts_past_the_first_words(tmp_path):
    from zuziz import cli
    from zuziz.encoders import MiniLM
    from zuziz.integrations.langchain import PassageSplitter

    tree = tmp_path / "tree"
    (tree / "reports").mkdir(parents=True)
    paths = []
    for i, (fact, _) in enumerate(FACTS):
        paths.append(tree / "reports" / f"2025-03-1{i}_weekly_rundown.md")
        paths[-1].write_text(long_report(i, fact))
    assert cli.main(["ingest", str(tree), "--db", str(tmp_path / "db"), "--no-charts"]) == 0
    db = zuziz.open_database(str(tmp_path / "db"))
    stored = {}
    for passage in zuziz.get_passages(db, [r.id for r in db.find_by_type(zuziz.WeeklyRundown)]):
        stored.setdefault(passage.source_file, []).append((passage.number, passage.text))
    db.close()

    model = MiniLM()
    splitter = PassageSplitter(model)
    for path in paths:
        passages = splitter.split_text(path.read_text())
        assert passages == [text for _, text in sorted(stored[str(path)])]
        # Every passage is read whole by the encoder, though a window of words is not.
        assert max(model.count_pieces(passages)) <= model.max_tokens - 2
    assert max(model.count_pieces(zuziz.split_passages(paths[0].read_text(),
                                                       cli.passage_config()))) > 254

    class Embedding(Embeddings):
        def embed_documents(self, texts):
            return model(texts).tolist()

        def embed_query(self, text):
            return self.embed_documents([text])[0]

    documents = [Document(p.read_text(), metadata={"file": p.name}) for p in paths]
    split = ZuzizVectorStore(tmp_path / "split", Embedding())
    split.add_documents(splitter.split_documents(documents))
    whole = ZuzizVectorStore(tmp_path / "whole", Embedding())
    whole.add_documents(documents)
    found = {"split": 0, "whole": 0}
    for path, (_, question) in zip(paths, FACTS):
        for name, store in (("split", split), ("whole", whole)):
            found[name] += store.similarity_search(question, k=1)[0].metadata["file"] == path.name
    assert found["split"] == len(FACTS), found
    split.close()
    whole.close()
