"""The sharded collection on a local Ray cluster: two actors answer as one
database holding the same vectors. Skipped when Ray is not installed."""

import os
import shutil
import tempfile

import numpy as np
import pytest

ray = pytest.importorskip("ray")

import zuziz  # noqa: E402
from zuziz.cluster import ShardedDatabase  # noqa: E402

DIM = 32
N = 3000


@pytest.fixture(scope="module")
def local_ray(tmp_path_factory):
    # Ray keeps sockets under its temp dir, whose path must stay short; HOME
    # is a temporary directory so nothing lands in the user's home.
    home = tmp_path_factory.mktemp("home")
    temp_dir = tempfile.mkdtemp(prefix="ray", dir="/tmp")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("HOME", str(home))
        mp.setenv("RAY_USAGE_STATS_ENABLED", "0")
        ray.init(num_cpus=2, include_dashboard=False, _temp_dir=temp_dir,
                 object_store_memory=100 * 1024 * 1024, log_to_driver=False)
        try:
            yield
        finally:
            ray.shutdown()
            shutil.rmtree(temp_dir, ignore_errors=True)


def record(i):
    m = zuziz.Metadata()
    m.type = (zuziz.Journal, zuziz.Chart, zuziz.PreMarket)[i % 3]
    m.date = f"2025-01-{i % 28 + 1:02d}"
    m.source_file = f"doc-{i}.md"
    return m


def options(**fields):
    o = zuziz.QueryOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def test_two_actors_answer_as_one_database(local_ray, tmp_path):
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((N, DIM)).astype(np.float32)
    queries = rng.standard_normal((20, DIM)).astype(np.float32)
    records = [record(i) for i in range(N)]

    config = zuziz.DatabaseConfig()
    config.path = tmp_path / "single"
    config.dimension = DIM
    single = zuziz.VectorDatabase(config)
    single.init()
    for v, m in zip(vectors, records):
        single.add_vector(v, m)

    root = tmp_path / "coll"
    coll = ShardedDatabase(root, shards=2, dimension=DIM)
    try:
        assert coll.add_vectors(vectors[:1000], records[:1000]) == list(range(1, 1001))
        assert coll.add_vectors(vectors[1000:], records[1000:]) == list(range(1001, N + 1))
        assert len(coll) == N and coll.stats().shard_vectors == (N // 2, N // 2)
        # k = 500 and k = N make the filtered searches look at every vector
        # in one database as in the shards, so the answers must agree.
        for filters in ({"k": 10}, {"k": 500, "type_filter": zuziz.Chart},
                        {"k": N, "deduplicate_by_date": True}):
            opts = options(ef_search=N, **filters)
            got = coll.query_vectors(queries, opts)
            for query, hits in zip(queries, got):
                want = single.query_vector(query, opts)
                assert [(h.id, h.distance) for h in hits] == [(r.id, r.distance) for r in want]
                assert [h.metadata.source_file for h in hits] == \
                       [r.metadata.source_file for r in want]

        np.testing.assert_array_equal(coll.get_vector(1234), vectors[1233])
        assert coll.get_metadata(1234).source_file == "doc-1233.md"
        coll.remove(1234)
        with pytest.raises(RuntimeError, match="^Vector ID not found$"):
            coll.remove(1234)
        coll.sync()
    finally:
        coll.close()

    assert sorted(os.listdir(root)) == ["collection.json", "shard-00000", "shard-00001"]
    coll = ShardedDatabase(root)
    try:
        assert len(coll) == N - 1 and coll.get_metadata(1234) is None
        assert coll.add_vectors(vectors[:1]) == [N + 1]
    finally:
        coll.close()


def test_ingest_spreads_files_over_the_actors(local_ray, tmp_path):
    tree = tmp_path / "out"
    (tree / "charts").mkdir(parents=True)
    for i in range(6):
        (tree / f"2025-03-{i + 10}_Journal.md").write_text(f"# Journal {i}\n")
    (tree / "charts" / "GOLD.png").write_bytes(b"\x89PNG\r\n\x1a\n")

    config = zuziz.IngestConfig()
    config.vovedu_output = tree
    want = zuziz.RodadoZezeda(zuziz.rozaze_verudu_vo(str(tmp_path / "single"))).ingest(config)

    calls = []
    coll = ShardedDatabase(tmp_path / "coll", shards=2, dimension=DIM)
    try:
        got = coll.ingest(tree, chunk_size=2, progress=lambda *c: calls.append(c))
    finally:
        coll.close()
    assert got.error_messages == want.error_messages and got.errors == want.errors == 7
    assert [c[:2] for c in calls] == [(i, 7) for i in range(1, 8)]


def test_each_actor_embeds_with_the_minilm_its_factory_builds(local_ray, tmp_path):
    encoders = pytest.importorskip("zuziz.encoders")
    texts = ["Gold rallied to a record high as the dollar weakened.",
             "Silver miners fell after weak industrial demand data.",
             "The Federal Reserve held interest rates steady in March.",
             "Crude oil slid on rising inventories."]
    questions = ["Why did the price of gold climb?", "What did the central bank decide?"]
    records = [record(i) for i in range(len(texts))]

    single = zuziz.rozaze_verudu_vo(str(tmp_path / "single"))
    single.set_text_encoder(encoders.MiniLM())
    for text, m in zip(texts, records):
        single.add_text(text, m)

    # The class is the factory: each actor builds its own model session.
    coll = ShardedDatabase(tmp_path / "coll", shards=2, text_encoder=encoders.MiniLM)
    try:
        assert coll.add_texts(texts, records) == [1, 2, 3, 4]
        got = coll.query_texts(questions, options(k=4))
    finally:
        coll.close()
    assert [hits[0].id for hits in got] == [1, 3]
    for question, hits in zip(questions, got):
        want = single.query_text(question, options(k=4))
        assert [h.id for h in hits] == [r.id for r in want]
        np.testing.assert_allclose([h.distance for h in hits], [r.distance for r in want],
                                   rtol=1e-5, atol=1e-6)
