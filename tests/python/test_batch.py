"""Batch methods: 2-D arrays in and out, threads, the interpreter lock
released; filtered queries with exhaustive_filter, against NumPy."""

import json
import pickle
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zuziz

NO_ID = 2**64 - 1


def make_db(path, dimension=8, **settings):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = dimension
    config.metric = zuziz.L2
    for name, value in settings.items():
        setattr(config, name, value)
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def record(asset="", date="", type=zuziz.Unknown):
    m = zuziz.Metadata()
    m.asset, m.date, m.type = asset, date, type
    return m


def l2(data, query):
    return np.sqrt(((data.astype(np.float64) - query) ** 2).sum(axis=1))


@pytest.fixture
def filled(tmp_path):
    rng = np.random.default_rng(1)
    data = rng.standard_normal((300, 8)).astype(np.float32)
    db = make_db(tmp_path / "db")
    ids = db.add_vectors(data, [record(date=f"2025-01-{10 + i % 5}") for i in range(300)])
    return db, data, ids


def test_add_vectors_stores_rows_in_order(filled):
    db, data, ids = filled
    assert ids == list(range(1, 301))
    for i in (0, 150, 299):
        np.testing.assert_array_equal(db.get_vector(ids[i]), data[i])
    assert db.get_metadata(ids[4]).date == "2025-01-14"


@pytest.mark.parametrize("diverse", [False, True])
def test_one_thread_add_vectors_builds_what_add_vector_builds(tmp_path, diverse):
    # With the nearest rule, exactly the row-by-row graph; a diverse database
    # links the batch again afterwards, the same way on every run.
    data = np.random.default_rng(2).standard_normal((200, 8)).astype(np.float32)
    one = make_db(tmp_path / "one", hnsw_diverse_neighbors=diverse)
    for row in data:
        one.add_vector(row, record())
    one.sync()
    indexes = []
    for name in ("batch", "again"):
        batch = make_db(tmp_path / name, hnsw_diverse_neighbors=diverse)
        batch.add_vectors(data, [record()] * len(data), num_threads=1)
        batch.sync()
        indexes.append((tmp_path / name / "index.hnsw").read_bytes())
    assert indexes[0] == indexes[1]
    assert ((tmp_path / "one" / "index.hnsw").read_bytes() == indexes[0]) == (not diverse)


def test_query_vectors_and_knn_query_equal_one_query_per_row(filled):
    db, data, _ = filled
    queries = np.random.default_rng(3).standard_normal((20, 8)).astype(np.float32)
    options = zuziz.QueryOptions()
    options.k = 5
    options.date_from = "2025-01-12"
    options.deduplicate_by_date = True
    for threads in (1, 2, 0):
        batch = db.query_vectors(queries, options, num_threads=threads)
        assert len(batch) == len(queries)
        for row, results in zip(queries, batch):
            one = db.query_vector(row, options)
            assert [(r.id, r.distance) for r in results] == [(r.id, r.distance) for r in one]
            assert [r.metadata.date for r in results] == [r.metadata.date for r in one]

        ids, dists = db.knn_query(queries, k=7, num_threads=threads)
        assert ids.dtype == np.uint64 and dists.dtype == np.float32
        assert ids.shape == dists.shape == (20, 7)
        for i, row in enumerate(queries):
            plain = zuziz.QueryOptions()
            plain.k = 7
            one = db.query_vector(row, plain)
            assert ids[i].tolist() == [r.id for r in one]
            assert dists[i].tolist() == [r.distance for r in one]
            # The nearest agrees with brute force.
            assert ids[i][0] == np.argmin(l2(data, row)) + 1


def test_knn_query_pads_short_rows(tmp_path):
    db = make_db(tmp_path / "db")
    db.add_vectors(np.eye(8, dtype=np.float32)[:3], [record()] * 3)
    ids, dists = db.knn_query(np.eye(8, dtype=np.float32)[:2], k=5)
    assert ids[:, :3].tolist() == [[1, 2, 3], [2, 1, 3]]
    assert (ids[:, 3:] == NO_ID).all()
    assert np.isinf(dists[:, 3:]).all()


def _poisoned():
    # Row 1 of three holds a NaN.
    array = np.ones((3, 8), np.float32)
    array[1, 4] = np.nan
    return array


def _wide(n):
    # Every other column of a wider array: a non-contiguous view.
    return np.random.default_rng(4).standard_normal((n, 16)).astype(np.float32)[:, ::2]


@pytest.mark.parametrize(
    "name, array, error",
    [
        ("wrong width", np.zeros((3, 7), np.float32), "dimension"),
        ("one row as 1-D", np.zeros(8, np.float32), "Expected 2D array"),
        ("3-D", np.zeros((2, 2, 8), np.float32), "Expected 2D array"),
        ("NaN in row 1", _poisoned(), "Failed at index 1: Vector contains NaN or infinite values"),
        ("float64", np.ones((3, 8)), None),
        ("non-contiguous", _wide(3), None),
        ("nested lists", [[0.5] * 8] * 3, None),
        ("empty", np.zeros((0, 8), np.float32), None),
    ],
)
@pytest.mark.parametrize("method", ["query_vectors", "knn_query", "add_vectors"])
def test_batch_input_table(tmp_path, method, name, array, error):
    db = make_db(tmp_path / "db")
    db.add_vector(np.full(8, 0.25, np.float32), record())
    rows = len(array)
    call = {
        "query_vectors": lambda: db.query_vectors(array),
        "knn_query": lambda: db.knn_query(array, k=2),
        "add_vectors": lambda: db.add_vectors(array, [record()] * rows),
    }[method]
    if error == "dimension":
        inner = "Dimension mismatch" if method == "add_vectors" else "Query dimension mismatch"
        error = "Failed at index 0: " + inner
    if error is not None:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == error
        assert len(db) == 1
        return
    result = call()
    expected = np.asarray(array, dtype=np.float32)
    if method == "add_vectors":
        assert result == list(range(2, 2 + rows))
        for i, id in enumerate(result):
            np.testing.assert_array_equal(db.get_vector(id), expected[i])
    elif method == "knn_query":
        assert result[0].shape == (rows, 2)
        if rows:
            assert result[0][0, 0] == 1
    else:
        assert len(result) == rows
        assert all(r[0].id == 1 for r in result)


def test_batch_errors_that_are_not_shapes(tmp_path):
    db = make_db(tmp_path / "db", max_elements=3)
    with pytest.raises(RuntimeError, match="^Vectors and metadata arrays must have the same size$"):
        db.add_vectors(np.zeros((2, 8), np.float32), [record()])
    with pytest.raises(RuntimeError, match="^Failed at index 3: Index capacity reached$"):
        db.add_vectors(np.ones((4, 8), np.float32), [record()] * 4)
    assert len(db) == 0 and db.get_metadata(1) is None
    with pytest.raises(TypeError):
        db.query_vectors("not an array")
    with pytest.raises(TypeError):
        db.add_vectors(np.zeros((1, 8), np.float32), ["not a record"])


def _progress_during(call):
    """How often another Python thread ran its loop while `call` ran."""
    count = 0
    stop = False

    def spin():
        nonlocal count
        while not stop:
            count += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    before = count
    started = time.perf_counter()
    call()
    elapsed = time.perf_counter() - started
    after = count
    stop = True
    spinner.join()
    return after - before, elapsed


def test_batch_calls_release_the_interpreter_lock(tmp_path):
    rng = np.random.default_rng(5)
    data = rng.standard_normal((2000, 32)).astype(np.float32)
    db = make_db(tmp_path / "db", dimension=32, hnsw_ef_search=200, hnsw_ef_construction=32)
    db.add_vectors(data, [record()] * len(data), num_threads=2)
    queries = rng.standard_normal((2000, 32)).astype(np.float32)
    ran, elapsed = _progress_during(lambda: db.knn_query(queries, k=10, num_threads=1))
    assert elapsed > 0.05
    assert ran > 1000, f"the other thread ran {ran} times in {elapsed:.3f} s"

    engine = zuziz.BM25Engine()
    words = ["gold", "silver", "price", "rally", "dollar", "yield", "inflation", "miners"]
    for i in range(2000):
        engine.add_document(i, " ".join(words[(i * j) % len(words)] for j in range(1, 30)))
    texts = [f"{words[i % 8]} {words[(i * 3) % 8]}" for i in range(10000)]
    ran, elapsed = _progress_during(lambda: engine.search_batch(texts, k=5, num_threads=1))
    assert ran > 1000, f"the other thread ran {ran} times in {elapsed:.3f} s"


def test_bm25_search_batch_equals_search_per_query():
    engine = zuziz.BM25Engine()
    docs = ["gold price rises", "silver falls", "gold and silver ratio", "dollar index up"]
    for i, doc in enumerate(docs):
        engine.add_document(i, doc)
    queries = ["gold", "silver ratio", "dollar gold"]
    for threads in (1, 2):
        batch = engine.search_batch(queries, k=2, num_threads=threads)
        for query, results in zip(queries, batch):
            one = engine.search(query, 2)
            assert [(r.id, r.score, r.matched_terms) for r in results] == [
                (r.id, r.score, r.matched_terms) for r in one
            ]
    assert engine.search_batch([]) == []
    with pytest.raises(RuntimeError, match="^Failed at index 1: No valid terms in query$"):
        engine.search_batch(["gold", "the and of"])


def test_bm25_changes_wait_for_a_running_batch():
    engine = zuziz.BM25Engine()
    for i in range(2000):
        engine.add_document(i, f"gold silver copper number{i % 50} item{i}")
    errors = []

    def writer():
        try:
            for i in range(2000, 2300):
                engine.add_document(i, f"gold platinum item{i}")
                engine.remove_document(i - 2000)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=writer)
    thread.start()
    for _ in range(20):
        engine.search_batch(["gold", "silver copper", "platinum"] * 50, k=5, num_threads=2)
    thread.join()
    assert errors == []
    assert engine.document_count() == 2000


def test_bm25_changes_go_on_while_another_thread_runs_batches():
    """Adds and removes on this thread while another thread's batch searches
    hold the engine: each batch reads one state of the engine (forty copies
    of one query give forty equal answers), and both threads finish."""
    engine = zuziz.BM25Engine()
    for i in range(1000):
        engine.add_document(i, f"gold silver copper number{i % 50} item{i}")
    batches, errors = [], []
    stop = threading.Event()

    def searcher():
        try:
            while not stop.is_set():
                batches.append(engine.search_batch(["gold copper"] * 40, k=5, num_threads=2))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=searcher)
    thread.start()
    try:
        for i in range(1000, 1200):
            engine.add_document(i, f"gold gold copper item{i}")
            engine.remove_document(i - 1000)
            engine.update_document(i - 500, "copper copper gold")
    finally:
        stop.set()
        thread.join(timeout=60)
    assert not thread.is_alive()
    assert errors == []
    assert batches
    for batch in batches:
        first = [(r.id, r.score) for r in batch[0]]
        assert first
        assert all([(r.id, r.score) for r in results] == first for results in batch)
    assert engine.document_count() == 1000


@pytest.fixture(scope="module")
def selective(tmp_path_factory):
    n, dim = 10000, 16
    rng = np.random.default_rng(6)
    data = rng.standard_normal((n, dim)).astype(np.float32)
    rows = np.arange(n)
    # Each field marks its own share: kind 50 %, asset 5 %, bias 0.5 % (a
    # filter applied after the search), date 0.05 %.
    records = []
    for i in rows:
        m = record(asset="XAUUSD" if i % 20 == 1 else "XAGUSD",
                   date="2024-12-31" if i % 2000 == 7 else "2025-02-01",
                   type=zuziz.Chart if i % 2 == 0 else zuziz.Journal)
        m.bias = "BULLISH" if i % 200 == 5 else "NEUTRAL"
        records.append(m)
    db = make_db(tmp_path_factory.mktemp("sel") / "db", dimension=dim, hnsw_ef_construction=64)
    db.add_vectors(data, records, num_threads=2)
    return db, data, rows


SELECTIVITIES = {
    "50%": ("type_filter", zuziz.Chart, lambda rows: rows % 2 == 0, 0.95),
    "5%": ("asset_filter", "XAUUSD", lambda rows: rows % 20 == 1, 0.95),
    "0.5%": ("bias_filter", "BULLISH", lambda rows: rows % 200 == 5, 1.0),
    "0.05%": ("date_filter", "2024-12-31", lambda rows: rows % 2000 == 7, 1.0),
}


@pytest.mark.parametrize("share", SELECTIVITIES)
def test_exhaustive_filter_finds_the_nearest_matches(selective, share):
    db, data, rows = selective
    field, value, passes, min_recall = SELECTIVITIES[share]
    subset = np.flatnonzero(passes(rows))
    queries = np.random.default_rng(7).standard_normal((20, data.shape[1])).astype(np.float32)
    options = zuziz.QueryOptions()
    setattr(options, field, value)
    options.exhaustive_filter = True
    hits = 0
    for q in queries:
        truth = subset[np.argsort(l2(data[subset], q), kind="stable")[:10]] + 1
        got = [r.id for r in db.query_vector(q, options)]
        assert len(got) == len(truth)
        hits += len(set(got) & set(truth.tolist()))
    assert hits / (len(truth) * len(queries)) >= min_recall
    # The batch form gives the same lists.
    batch = db.query_vectors(queries, options, num_threads=2)
    assert [[r.id for r in row] for row in batch] == [
        [r.id for r in db.query_vector(q, options)] for q in queries
    ]


def test_exhaustive_filter_is_off_by_default():
    options = zuziz.QueryOptions()
    assert options.exhaustive_filter is False
    options.asset_filter = "nothing matches"
    options.exhaustive_filter = True
    assert options.exhaustive_filter is True


def test_a_batch_refused_at_a_row_raises_batch_error_with_row_and_reason(tmp_path):
    db = make_db(tmp_path / "db")
    db.add_vector(np.full(8, 0.25, np.float32), record())
    nan_row_2 = np.ones((4, 8), np.float32)
    nan_row_2[2, 0] = np.nan
    db.set_text_encoder(lambda texts: [np.ones(5 if t == "bad" else 8, np.float32) for t in texts])
    engine = zuziz.BM25Engine()
    engine.add_document(1, "gold price")
    nan = "Vector contains NaN or infinite values"
    cases = [
        (lambda: db.add_vectors(nan_row_2, [record()] * 4), 2, nan),
        (lambda: db.add_vectors(np.ones((2, 7), np.float32), [record()] * 2), 0,
         "Dimension mismatch"),
        (lambda: db.query_vectors(nan_row_2), 2, nan),
        (lambda: db.knn_query(nan_row_2, k=1), 2, nan),
        (lambda: db.add_texts(["good", "bad"], [record()] * 2), 1,
         "Encoder returned a vector of dimension 5, expected 8"),
        (lambda: engine.search_batch(["gold", "gold", "the and of"]), 2, "No valid terms in query"),
    ]
    for call, row, reason in cases:
        with pytest.raises(zuziz.BatchError) as raised:
            call()
        assert isinstance(raised.value, RuntimeError)
        assert (raised.value.row, raised.value.reason) == (row, reason)
        assert str(raised.value) == f"Failed at index {row}: {reason}"
    # Errors that belong to no row stay plain RuntimeErrors.
    with pytest.raises(RuntimeError) as raised:
        db.add_vectors(np.ones((2, 8), np.float32), [record()])
    assert type(raised.value) is RuntimeError
    # The row and reason survive pickling, as a process boundary needs.
    with pytest.raises(zuziz.BatchError) as raised:
        db.query_vectors(nan_row_2)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), str(copy), copy.row, copy.reason) == (zuziz.BatchError, str(raised.value),
                                                              2, nan)


# A child that starts one long batch call and reports, as JSON, what the call
# raised and what the database holds after it; the parent sends it SIGINT
# while the call runs. Batch sizes are scaled from a timed warm-up so that the
# call would last about 30 s if nothing stopped it.
_INTERRUPTED_CHILD = r"""
import json, sys, time
import numpy as np
import zuziz

kind, threads, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(7)
config = zuziz.DatabaseConfig()
config.path = path
config.dimension = 32
config.hnsw_ef_construction = 200
config.max_elements = 10_000_000
db = zuziz.VectorDatabase(config)
db.init()
warm = rng.standard_normal((2000, 32)).astype(np.float32)
if kind == "query":
    db.add_vectors(warm, [zuziz.Metadata()] * len(warm), num_threads=threads)
    started = time.perf_counter()
    db.knn_query(warm[:500], k=10, num_threads=threads)
else:
    started = time.perf_counter()
    db.add_vectors(warm[:500], [zuziz.Metadata()] * 500, num_threads=threads)
per_row = (time.perf_counter() - started) / 500
rows = int(min(30 / per_row, 3_000_000))
before = len(db)
if kind == "texts":
    def encoder(texts):
        out = []
        for start in range(0, len(texts), 10):  # an encoder's batch loop
            time.sleep(0.01)
            out.extend(np.ones(32, np.float32) for _ in texts[start:start + 10])
        return out
    db.set_text_encoder(encoder)
    rows, per_row = 30_000, 0.001
    call = lambda: db.add_texts(["t"] * rows, [zuziz.Metadata()] * rows)
elif kind == "query":
    queries = rng.standard_normal((rows, 32)).astype(np.float32)
    call = lambda: db.knn_query(queries, k=10, num_threads=threads)
else:
    batch = rng.standard_normal((rows, 32)).astype(np.float32)
    call = lambda: db.add_vectors(batch, [zuziz.Metadata()] * rows, num_threads=threads)
print("started", flush=True)
started = time.perf_counter()
try:
    call()
    raised = None
except BaseException as e:
    raised = type(e).__name__
report = {"raised": raised, "seconds": time.perf_counter() - started, "before": before,
          "after": len(db), "rows": rows, "expected_seconds": rows * per_row}
if kind != "query":
    report["next_id"] = db.add_vector(np.ones(32, np.float32), zuziz.Metadata())
    db.close()
    report["reopened"] = len(zuziz.open_database(path))
else:
    report["query_after"] = db.knn_query(warm[:2], k=1)[0][:, 0].tolist()
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("kind, threads", [("vectors", 1), ("vectors", 2), ("query", 2),
                                           ("texts", 1)])
def test_ctrl_c_stops_a_long_batch_and_stores_nothing_of_it(tmp_path, kind, threads):
    child = subprocess.Popen(
        [sys.executable, "-c", _INTERRUPTED_CHILD, kind, str(threads), str(tmp_path / "db")],
        stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    report = json.loads(out)
    assert report["raised"] == "KeyboardInterrupt"
    # Stopped, not run to its end and interrupted after.
    assert report["seconds"] < report["expected_seconds"] / 2, report
    # Nothing of the batch is stored, in memory or on disk.
    assert report["after"] == report["before"]
    if kind == "query":
        assert report["query_after"] == [1, 2]
        return
    # The ids a stopped add_vectors took stay used, as those of a refused one
    # do; texts whose embedding stopped took none.
    taken = report["rows"] if kind == "vectors" else 0
    assert report["next_id"] == report["before"] + taken + 1
    assert report["reopened"] == report["before"] + 1
