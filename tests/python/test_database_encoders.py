"""Python callables as the database's text and image encoders."""

import gc
import hashlib
import json
import threading
import weakref

import numpy as np
import pytest

import zuziz

TEXT_ENCODING = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
TEXT_QUERY = "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_ENCODING = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_QUERY = "Image query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
BAD_OUTPUT = "Encoder must return a 2-D float array or a list of 1-D float arrays"


def embedding(text, dimension):
    """A deterministic stand-in for a model: the vector depends only on the text."""
    seed = int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")
    return np.random.default_rng(seed).standard_normal(dimension).astype(np.float32)


class FakeEncoder:
    """Counts its calls; answers as a 2-D array or as a list of 1-D arrays."""

    def __init__(self, dimension, as_list=False):
        self.dimension = dimension
        self.as_list = as_list
        self.batches = []

    def __call__(self, inputs):
        self.batches.append(list(inputs))
        rows = [embedding(x, self.dimension) for x in inputs]
        return rows if self.as_list else np.stack(rows)


def make_db(path, dimension=8, metric=zuziz.L2):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = dimension
    config.metric = metric
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def metadata(date="", type=zuziz.Unknown, asset=""):
    m = zuziz.Metadata()
    m.date, m.type, m.asset = date, type, asset
    return m


def ids(results):
    return [r.id for r in results]


@pytest.mark.parametrize("as_list", [False, True])
def test_text_operations_store_and_query_as_vectors(tmp_path, as_list):
    db = make_db(tmp_path / "db")
    encoder = FakeEncoder(8, as_list)
    db.set_text_encoder(encoder)

    assert db.add_text("gold rallies", metadata("2025-03-01", zuziz.Journal, "GOLD")) == 1
    assert db.add_text("silver slips", zuziz.PreMarket, "2025-03-02") == 2
    assert db.add_texts(["dxy firm", "vix calm", "yields up"],
                        [metadata("2025-03-03", zuziz.Journal)] * 3) == [3, 4, 5]
    assert encoder.batches[-1] == ["dxy firm", "vix calm", "yields up"]  # one call per batch
    assert len(encoder.batches) == 3
    np.testing.assert_array_equal(db.get_vector(1), embedding("gold rallies", 8))
    np.testing.assert_array_equal(db.get_vector(4), embedding("vix calm", 8))
    assert db.get_metadata(2).type == zuziz.PreMarket
    assert db.get_metadata(1).asset == "GOLD"

    options = zuziz.QueryOptions()
    options.type_filter = zuziz.Journal
    options.k = 3
    by_text = db.query_text("dxy firm", options)
    assert ids(by_text) == ids(db.query_vector(embedding("dxy firm", 8), options))
    assert by_text[0].id == 3 and by_text[0].distance == 0.0
    assert all(r.metadata.type == zuziz.Journal for r in by_text)
    assert ids(db.search("silver slips", k=2)) == ids(
        db.query_vector(embedding("silver slips", 8), k_options(2)))
    assert db.search(query="silver slips", k=1)[0].id == 2


def k_options(k):
    options = zuziz.QueryOptions()
    options.k = k
    return options


def test_image_operations_hand_paths_to_the_encoder(tmp_path):
    db = make_db(tmp_path / "db")
    encoder = FakeEncoder(8)
    db.set_image_encoder(encoder)
    chart = str(tmp_path / "charts" / "XAUUSD.png")
    assert db.add_image(chart) == 1
    assert db.get_metadata(1).asset == "XAUUSD" and db.get_metadata(1).type == zuziz.Chart
    assert db.add_image("b.png", metadata("2025-03-02", zuziz.Chart, "DXY")) == 2
    assert db.add_images(["c.png", "d.png"], [metadata(), metadata()]) == [3, 4]
    assert encoder.batches == [[chart], ["b.png"], ["c.png", "d.png"]]
    assert db.query_image("d.png")[0].id == 4
    options = zuziz.QueryOptions()
    options.asset_filter = "DXY"
    assert ids(db.query_image("d.png", options)) == [2]
    # The text side has no encoder yet.
    with pytest.raises(RuntimeError, match=r"^Text query requires"):
        db.search("x")


def test_projected_encoder_gives_the_same_vectors_after_reopening(tmp_path):
    texts = ["gold", "silver", "copper"]
    db = make_db(tmp_path / "db", dimension=512, metric=zuziz.Cosine)
    db.set_text_encoder(FakeEncoder(384))  # its dimension attribute: 384
    assert db.add_texts(texts, [metadata() for _ in texts]) == [1, 2, 3]
    stored = [db.get_vector(i) for i in (1, 2, 3)]
    assert all(v.shape == (512,) for v in stored)
    db.sync()
    del db
    gc.collect()

    db = zuziz.open_database(str(tmp_path / "db"))
    db.set_text_encoder(FakeEncoder(384))
    for i, text in enumerate(texts, start=1):
        np.testing.assert_array_equal(db.get_vector(i), stored[i - 1])
        hit = db.query_text(text)[0]
        assert hit.id == i and hit.score == pytest.approx(1.0, abs=1e-5)
    # A new add projects exactly as before the reopening.
    new_id = db.add_text("gold", metadata())
    np.testing.assert_array_equal(db.get_vector(new_id), stored[0])


def test_dimension_comes_from_the_argument_then_the_attribute_then_the_database(tmp_path):
    db = make_db(tmp_path / "db", dimension=8)
    plain = lambda texts: np.stack([embedding(t, 8) for t in texts])  # noqa: E731
    db.set_text_encoder(plain)  # no attribute: the database's 8
    np.testing.assert_array_equal(db.get_vector(db.add_text("a", metadata())), embedding("a", 8))
    db.set_text_encoder(FakeEncoder(16), dimension=16)
    assert db.get_vector(db.add_text("a", metadata())).shape == (8,)
    with pytest.raises(RuntimeError, match=r"^Encoder returned a vector of dimension 8, expected 4$"):
        db.set_text_encoder(plain, dimension=4)
        db.add_text("a", metadata())
    with pytest.raises(RuntimeError, match=r"^Invalid encoder: dimension must be at least 1$"):
        db.set_text_encoder(plain, dimension=0)
    with pytest.raises(TypeError):
        db.set_text_encoder(42)
    with pytest.raises(TypeError):
        db.set_text_encoder(plain, dimension=-1)


def nan_rows(inputs):
    rows = np.ones((len(inputs), 8), dtype=np.float32)
    rows[:, 2] = np.nan
    return rows


def raises(inputs):
    raise ValueError("model exploded")


@pytest.mark.parametrize("fn, message", [
    (raises, "model exploded"),
    (lambda inputs: np.ones((len(inputs), 7)), "Encoder returned a vector of dimension 7, expected 8"),
    (lambda inputs: np.ones((len(inputs), 0)), "Encoder returned a vector of dimension 0, expected 8"),
    (nan_rows, "Encoder returned a vector with a NaN or infinite component"),
    (lambda inputs: np.full((len(inputs), 8), np.inf), "Encoder returned a vector with a NaN or infinite component"),
    (lambda inputs: np.ones((len(inputs) + 1, 8)), "Encoder returned 2 vectors for 1 inputs"),
    (lambda inputs: [], "Encoder returned 0 vectors for 1 inputs"),
    (lambda inputs: np.ones(8), BAD_OUTPUT),
    (lambda inputs: "vectors", BAD_OUTPUT),
    (lambda inputs: [np.ones((1, 8))], BAD_OUTPUT),
    (lambda inputs: None, BAD_OUTPUT),
], ids=["raises", "short", "empty-rows", "nan", "infinite", "extra", "none", "1-d", "str", "nested", "None"])
def test_bad_encoder_fails_the_operation_storing_nothing(tmp_path, fn, message):
    db = make_db(tmp_path / "db")
    db.set_text_encoder(fn)
    db.set_image_encoder(fn)
    for operation in (lambda: db.add_text("x", metadata("2025-01-01")),
                      lambda: db.add_text("x", zuziz.Journal, "2025-01-01"),
                      lambda: db.query_text("x"),
                      lambda: db.search("x"),
                      lambda: db.add_image("a.png"),
                      lambda: db.query_image("a.png")):
        with pytest.raises(RuntimeError) as info:
            operation()
        assert str(info.value) == message
    assert len(db) == 0 and db.find_by_date("2025-01-01") == []
    assert db.add_vector(np.ones(8), metadata()) == 1  # no id was used up


def test_batch_failure_of_one_row_keeps_the_rows_before_it(tmp_path):
    db = make_db(tmp_path / "db")

    def encoder(texts):
        return [embedding(t, 5 if t == "bad" else 8) for t in texts]

    db.set_text_encoder(encoder)
    with pytest.raises(RuntimeError, match=r"^Failed at index 1: Encoder returned a vector "
                                           r"of dimension 5, expected 8$"):
        db.add_texts(["good", "bad", "fine"], [metadata()] * 3)
    assert len(db) == 1
    with pytest.raises(RuntimeError, match="^Texts and metadata arrays must have the same size$"):
        db.add_texts(["a"], [])
    db.set_image_encoder(raises)
    with pytest.raises(RuntimeError, match="^model exploded$"):
        db.add_images(["a.png", "b.png"], [metadata()] * 2)
    assert len(db) == 1


def test_clearing_restores_the_messages_and_releases_the_encoder(tmp_path):
    db = make_db(tmp_path / "db")
    encoder = FakeEncoder(8)
    alive = weakref.ref(encoder)
    db.set_text_encoder(encoder)
    db.set_image_encoder(encoder)
    del encoder
    gc.collect()
    assert alive() is not None  # the database keeps it
    assert db.add_text("kept", metadata()) == 1

    db.set_text_encoder(None)
    db.set_image_encoder(fn=None)
    gc.collect()
    assert alive() is None
    for operation, message in ((lambda: db.add_text("x", metadata()), TEXT_ENCODING),
                               (lambda: db.search("x"), TEXT_QUERY),
                               (lambda: db.add_image("a.png"), IMAGE_ENCODING),
                               (lambda: db.query_image("a.png"), IMAGE_QUERY),
                               (lambda: db.add_texts(["x"], [metadata()]),
                                "Failed at index 0: " + TEXT_ENCODING)):
        with pytest.raises(RuntimeError) as info:
            operation()
        assert str(info.value) == message

    # Destroying the database releases its encoder too.
    encoder = FakeEncoder(8)
    alive = weakref.ref(encoder)
    db.set_text_encoder(encoder)
    del encoder, db
    gc.collect()
    assert alive() is None


class NamedEncoder(FakeEncoder):
    """A stand-in model with a name, which a database records."""

    def __init__(self, name, dimension, as_list=False):
        super().__init__(dimension, as_list)
        self.name = name


def mismatch(kind, recorded, given):
    return (f"Encoder mismatch: the {kind}s of this database were embedded by {recorded}, "
            f"not by {given}; set the encoder it was filled with, or fill a new database")


def test_database_records_its_encoders_and_refuses_another(tmp_path):
    path = tmp_path / "db"
    record = path / "encoders.json"
    db = make_db(path)
    db.set_text_encoder(lambda texts: np.stack([embedding(t, 8) for t in texts]))
    assert not record.exists()  # an unnamed encoder is recorded nowhere
    db.set_text_encoder(NamedEncoder("model-a", 16))
    db.set_image_encoder(NamedEncoder("pictures", 8))
    assert record.read_text() == (
        '{\n  "image": {\n    "dimension": 8,\n    "name": "pictures"\n  },\n'
        '  "text": {\n    "dimension": 16,\n    "name": "model-a"\n  }\n}')
    first = db.add_text("gold rallies", metadata())
    stored = db.get_vector(first)
    db.close()

    for read_only in (False, True):
        db = zuziz.open_database(str(path), read_only=read_only)
        db.set_text_encoder(NamedEncoder("model-a", 16))  # the same model: accepted
        cases = [(NamedEncoder("model-b", 16), "model-b (16 floats)"),
                 (NamedEncoder("model-a", 32), "model-a (32 floats)"),
                 (FakeEncoder(8), "an unnamed encoder (8 floats)")]
        for encoder, label in cases:
            with pytest.raises(RuntimeError) as info:
                db.set_text_encoder(encoder)
            assert str(info.value) == mismatch("text", "model-a (16 floats)", label)
        with pytest.raises(RuntimeError) as info:
            db.set_image_encoder(NamedEncoder("clip", 8))
        assert str(info.value) == mismatch("image", "pictures (8 floats)", "clip (8 floats)")
        # A refused encoder leaves the earlier one in place.
        assert db.query_text("gold rallies", zuziz.QueryOptions())[0].id == first
        np.testing.assert_array_equal(db.get_vector(first), stored)
        # Without a name only the dimension can be checked, and it agrees.
        db.set_text_encoder(FakeEncoder(16))
        if not read_only:
            db.close()
    assert "model-b" not in record.read_text()


def test_an_empty_database_takes_a_new_encoder(tmp_path):
    path = tmp_path / "db"
    db = make_db(path)
    db.set_text_encoder(NamedEncoder("model-a", 16))
    db.set_text_encoder(NamedEncoder("model-b", 32))  # nothing was embedded yet
    assert json.loads((path / "encoders.json").read_text()) == {
        "text": {"dimension": 32, "name": "model-b"}}
    db.add_text("x", metadata())
    with pytest.raises(RuntimeError, match="^Encoder mismatch: "):
        db.set_text_encoder(NamedEncoder("model-a", 16))


@pytest.mark.parametrize("text", ["not json", "[]", '{"text": {"name": "m"}}',
                                  '{"text": {"dimension": -1, "name": "m"}}',
                                  '{"text": {"dimension": 8, "name": 3}}'])
def test_a_damaged_encoders_file_is_an_error(tmp_path, text):
    path = tmp_path / "db"
    db = make_db(path)
    (path / "encoders.json").write_text(text)
    with pytest.raises(RuntimeError,
                       match="^Invalid encoders file: not a JSON object of records$"):
        db.set_text_encoder(NamedEncoder("model-a", 8))
    with pytest.raises(RuntimeError) as info:
        db.add_text("x", metadata())
    assert str(info.value) == TEXT_ENCODING  # no encoder was set


def test_queries_and_adds_proceed_while_the_encoder_blocks(tmp_path):
    db = make_db(tmp_path / "db")
    db.add_vector(embedding("seed", 8), metadata())
    entered, release = threading.Event(), threading.Event()

    def slow(texts):
        entered.set()
        assert release.wait(20)
        return np.stack([embedding(t, 8) for t in texts])

    db.set_text_encoder(slow)
    result = {}
    worker = threading.Thread(target=lambda: result.update(ids=db.add_texts(["a", "b"], [metadata()] * 2)))
    worker.start()
    try:
        assert entered.wait(20)
        # The encoder waits in Python: the lock of the database is free.
        assert db.query_vector(embedding("seed", 8))[0].id == 1
        assert db.add_vector(embedding("other", 8), metadata()) == 2
    finally:
        release.set()
        worker.join()
    assert result["ids"] == [3, 4]


def test_ingest_stores_journals_reports_and_charts_then_skips_them(tmp_path):
    root = tmp_path / "out"
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    journal = root / "2025-03-14_Journal.md"
    journal.write_bytes(b"# Gold Journal\nGold: $2,650.50\nBias: bullish\ncaf\xe9\n")
    (root / "2025-03-15_Journal.md").write_text("# Journal\nUNREADABLE\n")
    (root / "reports" / "2025-03-14_premarket.md").write_text("# Premarket\nDXY 104.2\n")
    (root / "charts" / "GOLD.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "charts" / "2025-03-14_DXY.png").write_bytes(b"\x89PNG\r\n\x1a\n")

    seen = []

    def text_encoder(texts):
        seen.extend(texts)
        if any("UNREADABLE" in t for t in texts):
            raise RuntimeError("text cannot be embedded")
        return np.stack([embedding(t, 8) for t in texts])

    db = make_db(tmp_path / "db")
    db.set_text_encoder(text_encoder)
    db.set_image_encoder(FakeEncoder(8))
    pipeline = zuziz.RodadoZezeda(db)
    config = zuziz.IngestConfig()
    config.vovedu_output = root

    first = pipeline.ingest(config)
    assert (first.journals_added, first.reports_added, first.charts_added, first.errors) == (1, 1, 2, 1)
    assert first.error_messages == [f"{root / '2025-03-15_Journal.md'}: text cannot be embedded"]
    assert len(db) == 4
    # Bytes that are not UTF-8 reach the encoder as U+FFFD.
    assert "# Gold Journal\nGold: $2,650.50\nBias: bullish\ncaf\ufffd\n" in seen
    [stored] = db.find_by_type(zuziz.Journal)
    assert stored.source_file == str(journal) and stored.date == "2025-03-14"
    assert db.find_by_asset("2025-03-14_DXY")[0].date == "2025-03-14"
    assert len(db.find_by_type(zuziz.PreMarket)) == 1

    second = pipeline.ingest(config)
    assert (second.skipped, second.errors) == (4, 1)
    assert second.journals_added + second.reports_added + second.charts_added == 0
    assert len(db) == 4
