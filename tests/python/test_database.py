"""VectorDatabase from Python, end to end, checked against NumPy."""

import gc
import json
import pathlib
import weakref

import numpy as np
import pytest

import zuziz

TEXT_ENCODING = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
TEXT_QUERY = "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_ENCODING = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_QUERY = "Image query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"


def make_db(path, dimension=8, metric=zuziz.Cosine, **settings):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = dimension
    config.metric = metric
    for name, value in settings.items():
        setattr(config, name, value)
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def metadata(date="", type=zuziz.Unknown, asset="", bias="", gold_price=None):
    m = zuziz.Metadata()
    m.date, m.type, m.asset, m.bias, m.gold_price = date, type, asset, bias, gold_price
    return m


def distances(metric, data, query):
    if metric == zuziz.Cosine:
        norms = np.linalg.norm(data, axis=1) * np.linalg.norm(query)
        return 1.0 - (data @ query) / norms
    if metric == zuziz.L2:
        return np.linalg.norm(data - query, axis=1)
    return -(data @ query)


@pytest.fixture
def db(tmp_path):
    return make_db(tmp_path / "db")


# A small catalogue with every filterable field varied; ids are 1..N in order.
N = 40
DATES = ["2025-01-01", "2025-01-15", "2025-01-31", "2025-02-01", ""]
TYPES = [zuziz.Journal, zuziz.Chart, zuziz.WeeklyRundown]
ASSETS = ["XAUUSD", "XAGUSD"]
BIASES = ["BULLISH", "BEARISH", "NEUTRAL"]


@pytest.fixture
def catalogue(tmp_path):
    rng = np.random.default_rng(7)
    data = rng.standard_normal((N, 8)).astype(np.float32)
    records = [metadata(DATES[i % 5], TYPES[i % 3], ASSETS[i % 2], BIASES[i % 3], float(i))
               for i in range(N)]
    db = make_db(tmp_path / "catalogue")
    ids = [db.add_vector(v, m) for v, m in zip(data, records)]
    assert ids == list(range(1, N + 1))
    return db, data, records


def expected_ids(data, records, query, k, pre=None, post=None, dedup=False):
    """The database's query algorithm over brute-force distances: with a
    kind/date/asset filter the index is asked for 2k hits, which it takes
    from its 3 * 2k nearest (at most ef_search = 50 of them); the date-range
    and bias filters and deduplication then drop hits, and k results are
    kept."""
    order = np.argsort(distances(zuziz.Cosine, data, query), kind="stable")
    if pre is not None:
        hits = [i for i in order[:min(6 * k, 50)] if pre(records[i])][:2 * k]
    else:
        hits = list(order[:k])
    kept, seen = [], set()
    for i in hits:
        if post is not None and not post(records[i]):
            continue
        if dedup:
            if records[i].date in seen:
                continue
            seen.add(records[i].date)
        kept.append(int(i) + 1)
    return kept[:k]


FILTERS = [
    ("none", {}, None, None),
    ("type", {"type_filter": zuziz.Chart}, lambda m: m.type == zuziz.Chart, None),
    ("date", {"date_filter": "2025-01-15"}, lambda m: m.date == "2025-01-15", None),
    ("asset", {"asset_filter": "XAGUSD"}, lambda m: m.asset == "XAGUSD", None),
    ("type and asset", {"type_filter": zuziz.Journal, "asset_filter": "XAUUSD"},
     lambda m: m.type == zuziz.Journal and m.asset == "XAUUSD", None),
    ("date range", {"date_from": "2025-01-15", "date_to": "2025-01-31"}, None,
     lambda m: "2025-01-15" <= m.date <= "2025-01-31"),
    ("date from", {"date_from": "2025-01-02"}, None, lambda m: m.date >= "2025-01-02"),
    ("bias", {"bias_filter": "BEARISH"}, None, lambda m: m.bias == "BEARISH"),
    ("type and bias", {"type_filter": zuziz.WeeklyRundown, "bias_filter": "NEUTRAL"},
     lambda m: m.type == zuziz.WeeklyRundown, lambda m: m.bias == "NEUTRAL"),
]


@pytest.mark.parametrize("name, settings, pre, post", FILTERS, ids=[f[0] for f in FILTERS])
@pytest.mark.parametrize("dedup", [False, True])
def test_query_filters_match_brute_force(catalogue, name, settings, pre, post, dedup):
    db, data, records = catalogue
    rng = np.random.default_rng(11)
    options = zuziz.QueryOptions()
    options.k = 6
    options.deduplicate_by_date = dedup
    for key, value in settings.items():
        setattr(options, key, value)
    for _ in range(5):
        query = rng.standard_normal(8).astype(np.float32)
        results = db.query_vector(query, options)
        assert [r.id for r in results] == expected_ids(data, records, query, 6, pre, post, dedup)
        for r in results:
            assert r.score == np.float32(1.0) - np.float32(r.distance)
            m, want = r.metadata, records[r.id - 1]
            assert (m.id, m.date, m.type, m.asset, m.bias, m.gold_price) == (
                r.id, want.date, want.type, want.asset, want.bias, float(r.id - 1))
            assert repr(r) == f"<QueryResult id={r.id} score={r.score:f}>"


def test_without_metadata_the_post_filters_do_nothing(catalogue):
    db, data, records = catalogue
    query = data[3]
    options = zuziz.QueryOptions()
    options.k = 5
    options.include_metadata = False
    options.bias_filter = "nobody"
    options.date_from = "2099-01-01"
    options.deduplicate_by_date = True
    results = db.query_vector(vector=query, options=options)
    assert [r.id for r in results] == expected_ids(data, records, query, 5)
    assert all(r.metadata is None for r in results)
    assert results[0].id == 4 and results[0].score == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("metric", [zuziz.Cosine, zuziz.L2, zuziz.DotProduct])
def test_distances_and_scores_per_metric(tmp_path, metric):
    rng = np.random.default_rng(3)
    data = rng.standard_normal((30, 8)).astype(np.float32)
    db = make_db(tmp_path / "db", metric=metric)
    for v in data:
        db.add_vector(v, zuziz.Metadata())
    query = rng.standard_normal(8).astype(np.float32)
    options = zuziz.QueryOptions()
    options.k = 10
    results = db.query_vector(query, options)
    want = distances(metric, data.astype(np.float64), query.astype(np.float64))
    assert [r.id for r in results] == [int(i) + 1 for i in np.argsort(want)[:10]]
    for r in results:
        assert r.distance == pytest.approx(want[r.id - 1], rel=1e-5, abs=1e-5)
        assert r.score == np.float32(1.0) - np.float32(r.distance)


def test_vector_arguments_are_converted(db):
    base = np.arange(1, 9, dtype=np.float64)
    inputs = [
        base,                                        # float64, cast
        [float(x) for x in base],                    # list
        base.astype(np.float32)[::-1],               # reversed view
        np.arange(1, 17, dtype=np.float32)[::2],     # strided view
        np.asfortranarray(base.astype(np.int64)),    # integers
    ]
    wanted = [base, base, base[::-1], np.arange(1, 17)[::2], base]
    for value, want in zip(inputs, wanted):
        new_id = db.add_vector(value, zuziz.Metadata())
        stored = db.get_vector(new_id)
        assert stored.dtype == np.float32 and stored.shape == (8,)
        np.testing.assert_array_equal(stored, np.asarray(want, dtype=np.float32))
    assert db.query_vector(base[::-1].copy())[0].id == 3
    assert db.query_vector(list(base[::-1]))[0].id == 3


def test_get_vector_returns_an_owned_copy(db):
    v = np.linspace(-1, 1, 8).astype(np.float32)
    new_id = db.add_vector(v, zuziz.Metadata())
    first = db.get_vector(new_id)
    assert first.flags.owndata and first.flags.c_contiguous and first.flags.writeable
    first[:] = 0
    v[:] = 5
    np.testing.assert_array_equal(db.get_vector(new_id), np.linspace(-1, 1, 8).astype(np.float32))
    assert db.get_vector(id=new_id) is not db.get_vector(new_id)


@pytest.mark.parametrize("value", [
    np.zeros((1, 8)), np.zeros((8, 1)), np.zeros((2, 2, 2)), np.float32(1.0), 3.0,
])
def test_vectors_of_other_than_one_dimension(db, value):
    with pytest.raises(RuntimeError, match=r"^Expected 1D array$"):
        db.add_vector(value, zuziz.Metadata())
    with pytest.raises(RuntimeError, match=r"^Expected 1D array$"):
        db.query_vector(value)
    assert len(db) == 0


def test_wrong_length_vectors(db):
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch$"):
        db.add_vector(np.zeros(7), zuziz.Metadata())
    with pytest.raises(RuntimeError, match=r"^Query dimension mismatch$"):
        db.query_vector(np.zeros(9))
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch$"):
        db.add_vector([], zuziz.Metadata())
    assert db.add_vector(np.ones(8), zuziz.Metadata()) == 1  # no id used up


@pytest.mark.parametrize("call", [
    lambda db: db.add_vector("not numbers", zuziz.Metadata()),
    lambda db: db.add_vector(object(), zuziz.Metadata()),
    lambda db: db.add_vector(np.ones(8), None),
    lambda db: db.add_vector(np.ones(8)),
    lambda db: db.query_vector(np.ones(8), options=5),
    lambda db: db.get_vector(-1),
    lambda db: db.get_vector(2**64),
    lambda db: db.get_metadata(-1),
    lambda db: db.remove(-1),
    lambda db: db.find_by_type(0),
    lambda db: db.count_by_type("journal"),
    lambda db: db.search("x", k=-1),
    lambda db: db.add_image(pathlib.Path("chart.png")),
    lambda db: db.export_training_data(pathlib.Path("out.jsonl")),
    lambda db: db.add_text("x", zuziz.Journal),
], ids=range(15))
def test_unmatched_arguments_raise_type_error(db, call):
    with pytest.raises(TypeError):
        call(db)


@pytest.mark.parametrize("call, message", [
    (lambda db: db.add_text("gold rallies", zuziz.Metadata()), TEXT_ENCODING),
    (lambda db: db.add_text(text="x", metadata=zuziz.Metadata()), TEXT_ENCODING),
    (lambda db: db.add_text("x", zuziz.Journal, "2025-01-01"), TEXT_ENCODING),
    (lambda db: db.add_text(text="x", type=zuziz.Chart, date="2025-01-01"), TEXT_ENCODING),
    (lambda db: db.query_text("x"), TEXT_QUERY),
    (lambda db: db.query_text(query="x", options=zuziz.QueryOptions()), TEXT_QUERY),
    (lambda db: db.search("x"), TEXT_QUERY),
    (lambda db: db.search(query="x", k=3), TEXT_QUERY),
    (lambda db: db.add_image("charts/XAUUSD.png", zuziz.Metadata()), IMAGE_ENCODING),
    (lambda db: db.add_image(path="charts/XAUUSD.png"), IMAGE_ENCODING),
    (lambda db: db.query_image("charts/XAUUSD.png"), IMAGE_QUERY),
    (lambda db: db.query_image(path="a.png", options=zuziz.QueryOptions()), IMAGE_QUERY),
], ids=range(12))
def test_text_and_image_operations_raise(db, call, message):
    with pytest.raises(RuntimeError) as raised:
        call(db)
    assert type(raised.value) is RuntimeError and str(raised.value) == message
    assert len(db) == 0


def test_lookups_counts_and_removal(catalogue):
    db, data, records = catalogue
    assert len(db) == db.size() == N
    assert db.get_vector(N + 1) is None and db.get_metadata(N + 1) is None
    assert db.get_vector(2**64 - 1) is None and db.get_metadata(0) is None
    np.testing.assert_array_equal(db.get_vector(5), data[4])
    found = db.get_metadata(id=5)
    assert (found.id, found.date, found.type, found.asset, found.bias, found.gold_price) == (
        5, records[4].date, records[4].type, records[4].asset, records[4].bias, 4.0)

    def ids(found):
        return sorted(m.id for m in found)

    assert ids(db.find_by_date("2025-01-15")) == [i + 1 for i in range(N) if i % 5 == 1]
    assert ids(db.find_by_type(zuziz.Chart)) == [i + 1 for i in range(N) if i % 3 == 1]
    assert ids(db.find_by_asset(asset="XAGUSD")) == [i + 1 for i in range(N) if i % 2 == 1]
    assert db.count_by_type(zuziz.WeeklyRundown) == len([i for i in range(N) if i % 3 == 2])
    assert db.count_by_type(type=zuziz.PreMarket) == 0
    assert db.find_by_date("1999-01-01") == []
    assert db.all_dates() == sorted(set(DATES) - {""})

    assert db.remove(7) is None
    with pytest.raises(RuntimeError, match=r"^Vector ID not found$"):
        db.remove(7)
    with pytest.raises(RuntimeError, match=r"^Vector ID not found$"):
        db.remove(id=12345)
    assert db.get_vector(7) is None and db.get_metadata(7) is None
    assert len(db) == N - 1
    on_date = len(db.find_by_date("2025-02-01"))
    assert db.remove_by_date("2025-02-01") == on_date > 0
    assert db.remove_by_date(date="2025-02-01") == 0
    assert len(db) == N - 1 - on_date
    assert "2025-02-01" not in db.all_dates()
    assert db.optimize() is None and db.compact() is None and db.sync() is None
    query = data[0]
    assert all(r.metadata.date != "2025-02-01" for r in db.query_vector(query))


def test_stats_and_its_repr(catalogue):
    db, _, _ = catalogue
    stats = db.stats()
    assert (stats.total_vectors, stats.dimension, stats.index_type) == (N, 8, "HNSW")
    assert stats.memory_usage_bytes == 4 * 8 * N + stats.index_size_bytes
    assert repr(stats) == f"<IndexStats vectors={N} dim=8 memory=0MB>"
    for name in ("total_vectors", "dimension", "memory_usage_bytes", "index_size_bytes",
                 "index_type"):
        with pytest.raises(AttributeError):
            setattr(stats, name, getattr(stats, name))
    result = db.query_vector(np.ones(8))[0]
    for name in ("id", "distance", "score", "metadata"):
        with pytest.raises(AttributeError):
            setattr(result, name, getattr(result, name))


# One vector and no links: the memory estimate is 4 bytes per dimension, which
# puts the two dimensions below on either side of one MiB.
@pytest.mark.parametrize("dimension, memory, shown", [(262143, 1048572, 0), (262144, 1048576, 1)])
def test_stats_repr_rounds_memory_down_to_whole_mib(tmp_path, dimension, memory, shown):
    db = make_db(tmp_path / "db", dimension=dimension, max_elements=4)
    db.add_vector(np.ones(dimension, dtype=np.float32), zuziz.Metadata())
    stats = db.stats()
    assert stats.memory_usage_bytes == memory
    assert repr(stats) == f"<IndexStats vectors=1 dim={dimension} memory={shown}MB>"


def test_query_result_repr_prints_six_decimals(db):
    db.add_vector(np.ones(8), zuziz.Metadata())
    db.add_vector(np.arange(8.0), zuziz.Metadata())
    results = db.query_vector(np.ones(8))
    assert repr(results[0]) == "<QueryResult id=1 score=1.000000>"
    assert repr(results[1]) == "<QueryResult id=2 score=%f>" % results[1].score


def test_export_training_data(catalogue, tmp_path):
    db, _, records = catalogue
    out = tmp_path / "export.jsonl"
    db.export_training_data(str(out))
    lines = out.read_text().splitlines()
    assert len(lines) == N
    exported = {row["id"]: row for row in map(json.loads, lines)}
    names = {zuziz.Journal: "journal", zuziz.Chart: "chart", zuziz.WeeklyRundown: "weekly_rundown"}
    for i, m in enumerate(records):
        assert exported[i + 1] == {"asset": m.asset, "bias": m.bias, "date": m.date,
                                   "gold_price": float(i), "id": i + 1, "source": "",
                                   "type": names[m.type]}
    with pytest.raises(RuntimeError, match=r"^Failed to create output file$"):
        db.export_training_data(output_path=str(tmp_path / "missing" / "export.jsonl"))


def test_config_is_the_databases_own_and_keeps_it_alive(tmp_path):
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    config = db.config()
    assert config.path == tmp_path / "db" and config.dimension == 512
    config.hnsw_ef_search = 77
    assert db.config().hnsw_ef_search == 77
    alive = weakref.ref(db)
    del db
    gc.collect()
    assert alive() is not None
    assert config.dimension == 512 and config.hnsw_ef_search == 77
    del config
    gc.collect()
    assert alive() is None


def test_constructed_database_opens_only_on_init(tmp_path):
    config = zuziz.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = 4
    db = zuziz.VectorDatabase(config)
    config.dimension = 5  # the database holds its own copy
    assert db.config().dimension == 4
    assert not db.is_ready() and not (tmp_path / "db").exists()
    assert len(db) == 0 and db.get_vector(1) is None
    with pytest.raises(RuntimeError):
        db.add_vector(np.ones(4), zuziz.Metadata())
    db.init()
    assert db.is_ready() and (tmp_path / "db" / "config.json").exists()
    assert db.add_vector(np.ones(4), zuziz.Metadata()) == 1
    with pytest.raises(TypeError):
        zuziz.VectorDatabase(config=config)


def test_reopen_and_add_again(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(RuntimeError, match=r"^Database not found at path$"):
        zuziz.open_database(path)
    rng = np.random.default_rng(5)
    data = rng.standard_normal((20, 512)).astype(np.float32)
    db = zuziz.rozaze_verudu_vo(path)
    assert db.is_ready()
    for i, v in enumerate(data[:10]):
        db.add_vector(v, metadata(date=f"2025-01-{i + 1:02d}", type=zuziz.Journal))
    db.remove(3)
    db.sync()
    del db
    gc.collect()

    db = zuziz.open_database(path=path)
    assert db.is_ready() and len(db) == 9 and db.get_vector(3) is None
    np.testing.assert_array_equal(db.get_vector(10), data[9])
    assert db.get_metadata(10).date == "2025-01-10"
    new_ids = [db.add_vector(v, metadata(date="2025-02-01")) for v in data[10:15]]
    assert new_ids == [11, 12, 13, 14, 15]
    assert db.query_vector(data[12])[0].id == 13
    del db  # destruction syncs
    gc.collect()

    db = zuziz.open_database(path)
    assert len(db) == 14
    for i in (0, 9, 10, 14):
        assert db.query_vector(data[i])[0].id == i + 1
        np.testing.assert_array_equal(db.get_vector(i + 1), data[i])
    assert db.add_vector(data[15], zuziz.Metadata()) == 16
    assert len(db.find_by_date("2025-02-01")) == 5


def test_diverse_neighbors_persist_and_find_separated_clusters(tmp_path):
    # Tight clusters far apart: recall@10 at ef 50 against NumPy brute force.
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((100, 32)).astype(np.float32)
    data = centres[rng.integers(0, 100, 4000)] + rng.normal(0, 0.05, (4000, 32)).astype(np.float32)
    queries = centres[rng.integers(0, 100, 50)] + rng.normal(0, 0.05, (50, 32)).astype(np.float32)
    truth = [set(np.argsort(np.linalg.norm(data - q, axis=1))[:10] + 1) for q in queries]

    def recall(db):
        hits = sum(len(truth[i] & {r.id for r in db.query_vector(q)}) for i, q in enumerate(queries))
        return hits / (10 * len(queries))

    result = {}
    for diverse in (False, True):
        path = tmp_path / f"db{int(diverse)}"
        db = make_db(path, dimension=32, metric=zuziz.L2, hnsw_ef_construction=100,
                     hnsw_diverse_neighbors=diverse)
        for v in data:
            db.add_vector(v, zuziz.Metadata())
        result[diverse] = recall(db)
        del db
        gc.collect()
        assert json.loads((path / "config.json").read_text()).get("hnsw_diverse_neighbors") == (
            True if diverse else None)
        reopened = zuziz.open_database(str(path))
        assert reopened.config().hnsw_diverse_neighbors is diverse
        assert recall(reopened) == result[diverse]
    assert zuziz.DatabaseConfig().hnsw_diverse_neighbors is True
    assert result[True] >= result[False] + 0.1, result


def test_int8_codes_answer_with_float_distances_and_persist(tmp_path):
    # The same vectors in a float database and an int8 one: every id both
    # return carries the same distance, bit for bit, and recall@10 against
    # NumPy stays within a few points of the float database's.
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((30, 32)).astype(np.float32)
    data = centres[rng.integers(0, 30, 1500)] + rng.normal(0, 0.3, (1500, 32)).astype(np.float32)
    queries = centres[rng.integers(0, 30, 30)] + rng.normal(0, 0.3, (30, 32)).astype(np.float32)
    truth = [set(np.argsort(np.linalg.norm(data - q, axis=1))[:10] + 1) for q in queries]

    dbs = {}
    for mode in ("none", "int8"):
        dbs[mode] = make_db(tmp_path / mode, dimension=32, metric=zuziz.L2,
                            hnsw_diverse_neighbors=True, hnsw_quantization=mode)
        for v in data:
            dbs[mode].add_vector(v, zuziz.Metadata())
    hits = {"none": 0, "int8": 0}
    answers = []
    for i, q in enumerate(queries):
        res = {mode: dbs[mode].query_vector(q) for mode in dbs}
        float_d = {r.id: r.distance for r in res["none"]}
        for r in res["int8"]:
            if r.id in float_d:
                assert np.float32(r.distance).tobytes() == np.float32(float_d[r.id]).tobytes()
        for mode in dbs:
            hits[mode] += len(truth[i] & {r.id for r in res[mode]})
        answers.append([(r.id, r.distance) for r in res["int8"]])
    assert hits["int8"] >= hits["none"] - 15 and hits["int8"] >= 0.8 * 300, hits

    dbs["int8"].compact()
    del dbs
    gc.collect()
    config = json.loads((tmp_path / "int8" / "config.json").read_text())
    assert config["hnsw_quantization"] == "int8"
    assert "hnsw_quantization" not in json.loads((tmp_path / "none" / "config.json").read_text())
    assert (tmp_path / "int8" / "index.hnsw").read_bytes()[4:8] == (4).to_bytes(4, "little")
    # A database without codes writes version 2 and keeps its selection in
    # config.json.
    assert (tmp_path / "none" / "index.hnsw").read_bytes()[4:8] == (2).to_bytes(4, "little")
    reopened = zuziz.open_database(str(tmp_path / "int8"))
    assert reopened.config().hnsw_quantization == "int8"
    for q, before in zip(queries, answers):
        assert [(r.id, r.distance) for r in reopened.query_vector(q)] == before


def test_hnsw_quantization_setting(tmp_path):
    assert zuziz.DatabaseConfig().hnsw_quantization == "none"
    with pytest.raises(RuntimeError, match='^Invalid configuration: hnsw_quantization must be "none" or "int8"$'):
        make_db(tmp_path / "bad", hnsw_quantization="int4")
    path = tmp_path / "db"
    db = make_db(path)
    del db
    gc.collect()
    (path / "config.json").write_text('{"dimension": 8, "hnsw_quantization": 8}')
    with pytest.raises(RuntimeError, match="hnsw_quantization must be"):
        zuziz.open_database(str(path))


def mapping_flags(path):
    """The VmFlags of this process's mapping of path (/proc/self/smaps)."""
    lines = pathlib.Path("/proc/self/smaps").read_text().splitlines()
    inside = False
    for line in lines:
        fields = line.split()
        if len(fields) >= 6 and "-" in fields[0] and ":" in fields[3]:
            inside = fields[5] == str(path)
        elif inside and line.startswith("VmFlags:"):
            return line.split()[1:]
    raise AssertionError(f"{path} is not mapped")


def test_vector_reads_answer_alike_and_are_not_stored(tmp_path):
    # An int8 database opened with random row reads (its rows read from
    # vectors.bin, page by page) answers exactly as with the default
    # mapping, in the session that built it and after a reopen; the option
    # is the opening's own, so config.json is the default's byte for byte.
    rng = np.random.default_rng(11)
    data = rng.standard_normal((1500, 16)).astype(np.float32)
    queries = rng.standard_normal((20, 16)).astype(np.float32)
    answers = {}
    for reads in ("mapped", "random"):
        db = make_db(tmp_path / reads, dimension=16, metric=zuziz.L2, hnsw_quantization="int8",
                     vector_reads=reads)
        db.add_vectors(data, [zuziz.Metadata() for _ in data], num_threads=1)
        answers[reads] = db.knn_query(queries, k=10, num_threads=1)
        db.close()
    assert zuziz.DatabaseConfig().vector_reads == "mapped"
    np.testing.assert_array_equal(answers["mapped"][0], answers["random"][0])
    np.testing.assert_array_equal(answers["mapped"][1], answers["random"][1])
    assert (tmp_path / "random" / "config.json").read_bytes() == (
        tmp_path / "mapped" / "config.json").read_bytes()
    reopened = make_db(tmp_path / "mapped", dimension=16, metric=zuziz.L2, vector_reads="random")
    # The kernel holds the advice on the mapping: "rr" among its flags.
    assert "rr" in mapping_flags(tmp_path / "mapped" / "vectors.bin")
    ids, distances = reopened.knn_query(queries, k=10, num_threads=1)
    np.testing.assert_array_equal(ids, answers["mapped"][0])
    np.testing.assert_array_equal(distances, answers["mapped"][1])
    reopened.close()
    with pytest.raises(RuntimeError, match='^Invalid configuration: vector_reads must be "mapped" or "random"$'):
        make_db(tmp_path / "bad", vector_reads="pread")


def test_recall_against_brute_force(tmp_path):
    rng = np.random.default_rng(42)
    data = rng.standard_normal((3000, 24)).astype(np.float32)
    queries = rng.standard_normal((100, 24)).astype(np.float32)
    db = make_db(tmp_path / "db", dimension=24)
    for v in data:
        db.add_vector(v, zuziz.Metadata())
    options = zuziz.QueryOptions()
    options.k = 10
    options.ef_search = 200
    options.include_metadata = False
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    truth = np.argsort(-(queries @ unit.T), axis=1)[:, :10] + 1
    found = 0
    for query, want in zip(queries, truth):
        found += len({r.id for r in db.query_vector(query, options)} & set(want.tolist()))
    assert found / truth.size >= 0.9
