"""The shard protocol, the merge and the collection, with every shard in this
process (no Ray): results are checked against one database holding the same
vectors."""

import json
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import zuziz
from zuziz import sharding
from zuziz.collection import Collection, LocalTransport
from zuziz.sharding import CollectionError, IdMap, Manifest

DIM = 16
DATES = ["2025-01-01", "2025-01-15", "2025-01-31", "2025-02-01", ""]
TYPES = [zuziz.Journal, zuziz.Chart, zuziz.WeeklyRundown]
ASSETS = ["XAUUSD", "XAGUSD"]


def record(i):
    m = zuziz.Metadata()
    m.date = DATES[i % len(DATES)]
    m.type = TYPES[i % len(TYPES)]
    m.asset = ASSETS[i % len(ASSETS)]
    m.bias = "BULLISH" if i % 4 else "BEARISH"
    m.source_file = f"doc-{i}.md"
    m.gold_price = None if i % 3 else float(i)
    return m


def make_collection(root, shards=3, **settings):
    return Collection(root, LocalTransport(), shards=shards, dimension=DIM, **settings)


def options(**fields):
    o = zuziz.QueryOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def single_database(path, vectors, records):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = DIM
    db = zuziz.VectorDatabase(config)
    db.init()
    for v, m in zip(vectors, records):
        db.add_vector(v, m)
    return db


def test_import_zuziz_and_sharding_never_import_ray():
    code = ("import sys, zuziz, zuziz.collection; "
            "assert 'ray' not in sys.modules, 'ray imported'")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_cluster_without_ray_says_how_to_get_it():
    code = ("import sys; sys.modules['ray'] = None\n"
            "try:\n    import zuziz.cluster\n"
            "except ImportError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    assert out == "zuziz.cluster needs Ray: pip install zuziz[ray]\n"


@pytest.mark.parametrize("ids, shards, expected", [
    ([1, 2, 3, 4, 5, 6, 7], 3, [0, 1, 2, 0, 1, 2, 0]),
    ([1, 2, 10], 1, [0, 0, 0]),
    ([2**64 - 1], 4, [(2**64 - 2) % 4]),
])
def test_shard_of_and_route_agree(ids, shards, expected):
    assert [sharding.shard_of(i, shards) for i in ids] == expected
    positions = sharding.route(ids, shards)
    for s in range(shards):
        assert positions[s].tolist() == [p for p, e in enumerate(expected) if e == s]


def test_shard_of_refuses_id_zero():
    with pytest.raises(ValueError):
        sharding.shard_of(0, 2)


def test_merge_orders_by_distance_then_id_and_stops_at_k():
    a = [(4, 0.1, 0.9, None), (8, 0.3, 0.7, None)]
    b = sharding.sort_hits([(9, float("nan"), float("nan"), None), (3, 0.3, 0.7, None),
                            (5, 0.05, 0.95, None)])
    assert [h[0] for h in b] == [5, 3, 9]
    merged = sharding.merge_top_k([a, b], 10)
    assert [h[0] for h in merged] == [5, 4, 3, 8, 9]
    assert [h[0] for h in sharding.merge_top_k([a, b], 3)] == [5, 4, 3]
    assert sharding.merge_top_k([[], []], 5) == []


def test_merge_deduplicates_dates_across_shards():
    day = lambda d: {"date": d}
    a = [(1, 0.1, 0.9, day("2025-03-01")), (2, 0.4, 0.6, day("2025-03-02"))]
    b = [(3, 0.2, 0.8, day("2025-03-01")), (4, 0.3, 0.7, None), (5, 0.35, 0.65, day(""))]
    c = [(6, 0.5, 0.5, day("")), (7, 0.6, 0.4, None)]
    merged = sharding.merge_top_k([a, b, c], 10, deduplicate_by_date=True)
    # 3 repeats the nearer 1's date and 6 repeats 5's empty date; hits without
    # metadata are never dropped for a date.
    assert [h[0] for h in merged] == [1, 4, 5, 2, 7]
    assert [h[0] for h in sharding.merge_top_k([a, b, c], 10)] == [1, 3, 4, 5, 2, 6, 7]


def test_id_map_pairs_both_ways_and_round_trips():
    ids = IdMap()
    for global_id, local_id in [(2, 1), (5, 2), (11, 3), (302, 4)]:
        ids.add(global_id, local_id)
    ids.discard(5)
    ids.discard(6)  # never held: no effect
    assert [ids.local(g) for g in (2, 5, 302, 3000, 0, 2**64 - 1)] == [1, None, 4, None, None, None]
    assert [ids.global_(l) for l in (3, 2, 99)] == [11, None, None]
    with pytest.raises(CollectionError, match="out of order"):
        ids.add(400, 4)
    for i in range(5, 200):  # past the first allocation
        ids.add(1000 + i, i)
    assert ids.local(1199) == 199 and len(ids) == 198
    data = ids.to_bytes()
    assert data[:8] == b"VDBGIDS1" and struct.unpack_from("<Q", data, 8) == (198,)
    again = IdMap.from_bytes(data)
    assert again.pairs().tolist() == ids.pairs().tolist()
    assert again.pairs()[:3].tolist() == [[2, 1], [11, 3], [302, 4]]
    assert (again.local(11), again.global_(199), len(again)) == (3, 1199, 198)
    again.add(5000, 500)


def pairs_file(*pairs, count=None):
    body = b"".join(struct.pack("<QQ", g, l) for g, l in pairs)
    return b"VDBGIDS1" + struct.pack("<Q", len(pairs) if count is None else count) + body


@pytest.mark.parametrize("data, message", [
    (b"VDBGIDS1", "Global id file is truncated"),
    (b"XXXXXXXX" + struct.pack("<Q", 0), "Global id file has a bad magic"),
    (pairs_file((1, 1), count=2), "Global id file size does not match its count"),
    (pairs_file((1, 1)) + b"x", "Global id file size does not match its count"),
    (pairs_file((1, 1), count=2**61), "Global id file size does not match its count"),
    (pairs_file((0, 1)), "Global id file holds id 0 or ids out of order"),
    (pairs_file((3, 1), (2, 2)), "Global id file holds id 0 or ids out of order"),
    (pairs_file((3, 2), (5, 2)), "Global id file holds id 0 or ids out of order"),
])
def test_id_map_file_refuses_damage(data, message):
    with pytest.raises(CollectionError, match=f"^{message}$"):
        IdMap.from_bytes(data)
    assert IdMap.from_bytes(pairs_file()).pairs().tolist() == []


@pytest.mark.parametrize("text", [
    "not json", "[]", '{"shards": 2}',
    '{"dimension": 8, "hnsw_m": 16, "metric": 0, "next_id": 1, "shards": 0}',
    '{"dimension": "8", "hnsw_m": 16, "metric": 0, "next_id": 1, "shards": 2}',
])
def test_manifest_refuses_bad_files(text):
    with pytest.raises(CollectionError, match="^Invalid collection manifest"):
        Manifest.from_json(text)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((600, DIM)).astype(np.float32)
    queries = rng.standard_normal((12, DIM)).astype(np.float32)
    return vectors, queries, [record(i) for i in range(len(vectors))]


# A database looks for type, date and asset matches among its 6k nearest and
# applies the other filters to its k nearest, so a shard, holding fewer
# vectors, looks further than one database would. The filtered cases use a k
# at which both look at every vector, where the answers must agree exactly.
FILTERS = [
    {},
    {"k": 25},
    {"k": 100, "type_filter": zuziz.Journal},
    {"k": 100, "asset_filter": "XAGUSD", "date_filter": "2025-01-15"},
    {"k": 600, "date_from": "2025-01-10", "date_to": "2025-01-31", "bias_filter": "BULLISH"},
    {"k": 600, "deduplicate_by_date": True},
    {"k": 600, "include_metadata": False, "deduplicate_by_date": True},
]


@pytest.mark.parametrize("filters", FILTERS, ids=[str(f) for f in FILTERS])
def test_collection_answers_as_one_database(tmp_path, data, filters):
    vectors, queries, records = data
    single = single_database(tmp_path / "single", vectors, records)
    with make_collection(tmp_path / "coll", shards=3) as coll:
        # The ids of both are 1..n in row order, so results compare directly.
        assert coll.add_vectors(vectors[:250], records[:250]) == list(range(1, 251))
        assert coll.add_vectors(vectors[250:], records[250:]) == list(range(251, 601))
        opts = options(ef_search=600, **filters)
        got = coll.query_vectors(queries, opts)
        for query, hits in zip(queries, got):
            want = single.query_vector(query, opts)
            assert [(h.id, h.distance, h.score) for h in hits] == \
                   [(r.id, r.distance, r.score) for r in want]
            for h, r in zip(hits, want):
                assert (h.metadata is None) == (r.metadata is None)
                if r.metadata is not None:
                    assert sharding.record_to_dict(h.metadata) == \
                           sharding.record_to_dict(r.metadata)
        assert [h.id for h in coll.query_vector(queries[0], opts)] == [h.id for h in got[0]]


def test_lookups_removal_and_lengths(tmp_path, data):
    vectors, _, records = data
    with make_collection(tmp_path / "coll", shards=2) as coll:
        ids = coll.add_vectors(vectors[:9], records[:9])
        assert len(coll) == 9 and coll.stats().shard_vectors == (5, 4)
        assert coll.stats().total_vectors == 9 and coll.stats().dimension == DIM
        np.testing.assert_array_equal(coll.get_vector(ids[4]), vectors[4])
        meta = coll.get_metadata(ids[4])
        assert (meta.id, meta.source_file, meta.type) == (5, "doc-4.md", records[4].type)
        coll.remove(ids[4])
        assert coll.get_vector(5) is None and coll.get_metadata(5) is None
        for gone in (5, 0, 10, 2**64 - 1):
            with pytest.raises(RuntimeError, match="^Vector ID not found$"):
                coll.remove(gone)
        assert coll.get_vector(0) is None and coll.get_metadata(10) is None
        assert len(coll) == 8
        assert 5 not in [h.id for h in coll.query_vector(vectors[4], options(ef_search=50))]
        # With no metadata given, each row gets a default record.
        (new,) = coll.add_vectors(vectors[9:10])
        assert new == 10 and coll.get_metadata(10).type == zuziz.Unknown
        assert coll.add_vector(vectors[10], records[10]) == 11
        assert coll.get_metadata(11).source_file == "doc-10.md"
    for call in (lambda: len(coll), lambda: coll.get_vector(1), lambda: coll.remove(1)):
        with pytest.raises(CollectionError, match="^Collection is closed$"):
            call()
    coll.close()  # a second close does nothing


def test_reopened_collection_keeps_ids_and_never_reuses_one(tmp_path, data):
    vectors, queries, records = data
    root = tmp_path / "coll"
    with make_collection(root, shards=3) as coll:
        coll.add_vectors(vectors[:30], records[:30])
        coll.remove(30)
        coll.remove(29)
        before = coll.query_vectors(queries, options(k=5, ef_search=100))
    manifest = json.loads((root / "collection.json").read_text())
    assert manifest == {"dimension": DIM, "hnsw_m": 16, "metric": 0, "next_id": 31,
                        "shards": 3, "version": 1}
    assert sorted(os.listdir(root)) == ["collection.json", "shard-00000", "shard-00001",
                                        "shard-00002"]
    # Shards walk their graphs on int8 codes, as the command line's databases do.
    for shard in ("shard-00000", "shard-00001", "shard-00002"):
        assert json.loads((root / shard / "config.json").read_text())["hnsw_quantization"] == "int8"
    with Collection(root, LocalTransport()) as coll:
        assert (coll.shards, coll.dimension, len(coll)) == (3, DIM, 28)
        after = coll.query_vectors(queries, options(k=5, ef_search=100))
        assert [[(h.id, h.distance) for h in q] for q in after] == \
               [[(h.id, h.distance) for h in q] for q in before]
        assert coll.get_metadata(7).source_file == "doc-6.md"
        assert coll.add_vectors(vectors[30:32], records[30:32]) == [31, 32]
        assert coll.get_metadata(31).source_file == "doc-30.md"


def test_reopen_refuses_other_settings(tmp_path):
    root = tmp_path / "coll"
    make_collection(root, shards=2).close()
    for settings in ({"shards": 3}, {"dimension": DIM * 2}, {"metric": zuziz.L2}):
        with pytest.raises(CollectionError, match="^Collection at .* has "):
            Collection(root, LocalTransport(), **settings)
    with pytest.raises(CollectionError, match="^A new collection needs shards >= 1$"):
        Collection(tmp_path / "other", LocalTransport())


def test_bad_batches_take_no_id(tmp_path, data):
    vectors, _, records = data
    with make_collection(tmp_path / "coll", shards=2) as coll:
        with pytest.raises(RuntimeError, match="^Dimension mismatch$"):
            coll.add_vectors(np.zeros((2, DIM + 1), np.float32))
        with pytest.raises(RuntimeError, match="^Expected 2D array$"):
            coll.add_vectors(vectors[0])
        with pytest.raises(ValueError, match="^Vectors and metadata arrays must have the same"):
            coll.add_vectors(vectors[:2], records[:1])
        with pytest.raises(RuntimeError, match="^Query dimension mismatch$"):
            coll.query_vectors(np.zeros((1, DIM - 1), np.float32))
        assert coll.add_vectors(np.zeros((0, DIM), np.float32)) == []
        assert coll.query_vectors(np.zeros((0, DIM), np.float32)) == []
        assert coll.add_vectors(vectors[:1]) == [1]


def test_a_failing_row_leaves_no_row_of_the_batch(tmp_path, data):
    vectors, _, records = data
    # Two rows fit in each shard; row 4 is the third of shard 0.
    with make_collection(tmp_path / "coll", shards=2, max_elements=2) as coll:
        with pytest.raises(RuntimeError, match="^Failed at index 4: .+"):
            coll.add_vectors(vectors[:5], records[:5])
        assert len(coll) == 0
        assert all(coll.get_vector(i) is None for i in range(1, 6))
        # The ids of the failed batch stay used.
        assert coll.add_vectors(vectors[:2], records[:2]) == [6, 7]


TEXT_ENCODING = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
TEXT_QUERY = "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_ENCODING = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"


def test_without_encoders_text_and_image_calls_fail_as_a_database_does(tmp_path):
    with make_collection(tmp_path / "coll", shards=2) as coll:
        with pytest.raises(RuntimeError, match=f"^Failed at index 0: {re.escape(TEXT_ENCODING)}$"):
            coll.add_texts(["a", "b"], [zuziz.Metadata(), zuziz.Metadata()])
        with pytest.raises(RuntimeError, match=f"^Failed at index 0: {re.escape(IMAGE_ENCODING)}$"):
            coll.add_images(["x.png"], [zuziz.Metadata()])
        with pytest.raises(RuntimeError, match=f"^{re.escape(TEXT_QUERY)}$"):
            coll.query_texts(["a"])
        with pytest.raises(ValueError, match="^Texts and metadata arrays must have the same"):
            coll.add_texts(["a"], [])
        assert len(coll) == 0


def test_ingest_operation_matches_the_pipeline_dispatch():
    cases = {"2025-03-14_Journal.md": "journal", "gold_journal_review.md": "journal",
             "GOLD.png": "chart", "x.JPG": "chart", "weekly_gold.png": "report",
             "2025_3m_outlook.png": "report", "report.md": "report", "chart.gif": "report",
             # In the charts folder a PNG is a chart whatever its name says.
             "charts/weekly_gold.png": "chart", "charts/2025_3m_outlook.png": "chart",
             "charts/notes.md": "report"}
    assert {name: sharding.ingest_operation(f"/tree/{name}") for name in cases} == cases


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "out"
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    for i in range(5):
        (root / f"2025-03-{i + 10}_Journal.md").write_text(f"# Journal {i}\nGold: $2,650\n")
    (root / "2025-02-01_Journal.md").write_text("# Old\n")
    (root / "notes.md").write_text("not a journal\n")
    (root / "charts" / "GOLD.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "charts" / "weekly_gold.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "charts" / "skip.jpg").write_bytes(b"")
    (root / "reports" / "2025-03-14_weekly.md").write_text("# Weekly\n")
    (root / "reports" / "gold_journal_review.md").write_text("# Review\n")
    return root


@pytest.mark.parametrize("since_date", [None, "2025-03-01"])
def test_ingest_without_encoders_fails_each_file_as_the_pipeline_does(tmp_path, tree, since_date):
    config = zuziz.IngestConfig()
    config.vovedu_output = tree
    config.since_date = since_date
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "single"))
    want = zuziz.RodadoZezeda(db).ingest(config)

    calls = []
    with make_collection(tmp_path / "coll", shards=3) as coll:
        got = coll.ingest(tree, since_date=since_date, chunk_size=2,
                          progress=lambda *call: calls.append(call))
        assert len(coll) == 0
    assert got.error_messages == want.error_messages
    assert (got.journals_added, got.charts_added, got.reports_added, got.skipped, got.errors) == \
           (0, 0, 0, 0, want.errors)
    total = want.errors
    assert [c[:2] for c in calls] == [(i, total) for i in range(1, total + 1)]
    assert sorted(c[2] for c in calls) == sorted(m.split(": ")[0] for m in want.error_messages)
    assert repr(got) == f"<IngestSummary journals=0 charts=0 reports=0 errors={total}>"


def test_ingest_visits_the_files_the_pipeline_visits(tmp_path, tree):
    # Before discovery was bound, a date in other digits ("٠" is a digit to
    # Python's re) hid the ASCII date after it, so the collection kept a file
    # the pipeline leaves out.
    (tree / "٠٠٠٠-٠٠-٠٠ 2025-01-01_Journal.md").write_text("# Early\n")
    (tree / "reports" / "٢٠٢٥-٠١-٠١_notes.md").write_text("# Undated\n")
    for since in (None, "2025-03-01"):
        config = zuziz.IngestConfig()
        config.vovedu_output = tree
        config.since_date = since
        visited = []
        db = zuziz.rozaze_verudu_vo(str(tmp_path / f"single-{since}"))
        zuziz.RodadoZezeda(db).ingest(config, lambda done, total, path: visited.append(path))
        assert zuziz.discover_files(config) == visited
        calls = []
        with make_collection(tmp_path / f"coll-{since}", shards=2) as coll:
            coll.ingest(tree, since_date=since, progress=lambda *call: calls.append(call[2]))
        assert sorted(calls) == sorted(visited)
        early = str(tree / "٠٠٠٠-٠٠-٠٠ 2025-01-01_Journal.md")
        assert (early in visited) == (since is None)
        assert str(tree / "reports" / "٢٠٢٥-٠١-٠١_notes.md") in visited
    config.include_journals = config.include_charts = config.include_reports = False
    assert zuziz.discover_files(config) == []


@pytest.mark.parametrize("name, content, kind", [
    ("2025-03-14_Journal.md", "", zuziz.Journal),
    ("reports/GOLD_weekly.PNG", "", zuziz.WeeklyRundown),
    (b"GOLD.png", "", zuziz.Chart),
    ("notes.md", "# Economic Calendar", zuziz.EconomicCalendar),
    ("notes.md", "", zuziz.Unknown),
])
def test_detect_document_type_is_the_pipeline_rule(name, content, kind):
    assert zuziz.detect_document_type(name, content) == kind


def test_a_refused_row_of_a_sharded_add_is_a_batch_error_with_the_global_row(tmp_path):
    vectors = np.ones((5, DIM), np.float32)
    vectors[3, 1] = np.inf
    with make_collection(tmp_path / "coll", shards=2) as coll:
        with pytest.raises(zuziz.BatchError) as raised:
            coll.add_vectors(vectors, [record(i) for i in range(5)])
        assert (raised.value.row, raised.value.reason) == (
            3, "Vector contains NaN or infinite values")
        assert str(raised.value) == "Failed at index 3: Vector contains NaN or infinite values"
        assert len(coll) == 0


def test_ingest_of_a_missing_tree_is_an_empty_run(tmp_path):
    with make_collection(tmp_path / "coll", shards=2) as coll:
        summary = coll.ingest(tmp_path / "nowhere")
    assert summary == sharding.IngestSummary()


class FakeEncoder:
    """Deterministic text (or path) embeddings: hashed bytes into DIM buckets."""
    dimension = DIM

    def __call__(self, items):
        out = np.zeros((len(items), DIM), np.float32)
        for row, item in enumerate(items):
            for i, byte in enumerate(os.fsencode(item)):
                out[row, (byte * 31 + i) % DIM] += 1.0
            out[row, 0] += 0.5
        return out


def fake_encoder_factory():
    return FakeEncoder()


needs_encoders = pytest.mark.skipif(not hasattr(zuziz.VectorDatabase, "set_text_encoder"),
                                    reason="this build has no text encoders")


@needs_encoders
def test_each_shard_embeds_with_the_encoder_its_factory_builds(tmp_path):
    texts = [f"gold report number {i} with a breakout" for i in range(12)]
    with make_collection(tmp_path / "coll", shards=3, text_encoder=fake_encoder_factory,
                         image_encoder=fake_encoder_factory) as coll:
        ids = coll.add_texts(texts, [record(i) for i in range(12)])
        assert ids == list(range(1, 13))
        hits = coll.query_texts([texts[7], texts[2]], options(k=3))
        assert [h[0].id for h in hits] == [8, 3]
        assert hits[0][0].distance == pytest.approx(0.0, abs=1e-6)
        assert hits[0][0].metadata.source_file == "doc-7.md"
        np.testing.assert_allclose(coll.get_vector(8), FakeEncoder()([texts[7]])[0], rtol=1e-6)


@needs_encoders
def test_ingest_with_encoders_stores_each_file_once(tmp_path, tree):
    config = zuziz.IngestConfig()
    config.vovedu_output = tree
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "single"))
    db.set_text_encoder(FakeEncoder())
    db.set_image_encoder(FakeEncoder())
    want = zuziz.RodadoZezeda(db).ingest(config)
    assert want.errors == 0

    with make_collection(tmp_path / "coll", shards=3, text_encoder=fake_encoder_factory,
                         image_encoder=fake_encoder_factory) as coll:
        got = coll.ingest(tree, chunk_size=2)
        assert (got.journals_added, got.charts_added, got.reports_added, got.errors) == \
               (want.journals_added, want.charts_added, want.reports_added, 0)
        stored = sorted(coll.get_metadata(i).source_file for i in range(1, len(coll) + 1))
        assert stored == sorted(m.source_file for m in
                                [db.get_metadata(i) for i in range(1, len(db) + 1)])
        calls = []
        again = coll.ingest(tree, progress=lambda *c: calls.append(c))
        assert (again.skipped, again.errors, again.journals_added) == (len(stored), 0, 0)
        assert [c[:2] for c in calls] == [(i, len(stored)) for i in range(1, len(stored) + 1)]
        assert len(coll) == len(stored)
