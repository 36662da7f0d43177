"""The database's safety checks as seen from Python."""

import os

import numpy as np
import pytest

import zuziz


def make_db(path, dimension=8):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = dimension
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def test_error_message_that_is_not_utf8_becomes_runtime_error(tmp_path):
    """An error message quoting bytes that are not UTF-8 raised
    UnicodeDecodeError instead of RuntimeError."""
    root = os.fsencode(tmp_path) + b"/db\xff"
    os.makedirs(root)
    # vectors.bin is a directory: the store's message names the path.
    os.makedirs(root + b"/vectors.bin")
    config = zuziz.DatabaseConfig()
    config.path = root
    config.dimension = 8
    db = zuziz.VectorDatabase(config)
    with pytest.raises(RuntimeError) as caught:
        db.init()
    assert str(caught.value) == "Failed to open file: " + str(tmp_path) + "/db\ufffd/vectors.bin"


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_vectors_are_refused(tmp_path, bad):
    db = make_db(tmp_path / "db")
    good = np.arange(8, dtype=np.float32)
    assert db.add_vector(good, zuziz.Metadata()) == 1
    poisoned = good.copy()
    poisoned[5] = bad
    message = "Vector contains NaN or infinite values"
    with pytest.raises(RuntimeError, match=message):
        db.add_vector(poisoned, zuziz.Metadata())
    with pytest.raises(RuntimeError, match=message):
        db.query_vector(poisoned)
    assert len(db) == 1
    assert [r.id for r in db.query_vector(good)] == [1]


def test_second_handle_on_a_directory_is_refused(tmp_path):
    db = make_db(tmp_path / "db")
    with pytest.raises(RuntimeError, match="^Database directory is already in use: "):
        zuziz.open_database(str(tmp_path / "db"))
    del db
    assert len(zuziz.open_database(str(tmp_path / "db"))) == 0


CLOSED_CALLS = [
    ("add_vector", lambda db: db.add_vector(np.ones(8), zuziz.Metadata())),
    ("query_vector", lambda db: db.query_vector(np.ones(8))),
    ("get_vector", lambda db: db.get_vector(1)),
    ("get_metadata", lambda db: db.get_metadata(1)),
    ("find_by_date", lambda db: db.find_by_date("2025-01-01")),
    ("len", len),
    ("size", lambda db: db.size()),
    ("stats", lambda db: db.stats()),
    ("all_dates", lambda db: db.all_dates()),
    ("remove", lambda db: db.remove(1)),
    ("remove_by_date", lambda db: db.remove_by_date("2025-01-01")),
    ("sync", lambda db: db.sync()),
    ("compact", lambda db: db.compact()),
    ("search", lambda db: db.search("gold")),
    ("set_text_encoder", lambda db: db.set_text_encoder(lambda texts: np.ones((len(texts), 8)))),
    ("knn_query", lambda db: db.knn_query(np.ones((1, 8)))),
    ("add_vectors", lambda db: db.add_vectors(np.ones((1, 8)), [zuziz.Metadata()])),
    ("with", lambda db: db.__enter__()),
]


def test_close_syncs_releases_the_directory_and_later_calls_raise(tmp_path):
    path = str(tmp_path / "db")
    db = make_db(tmp_path / "db")
    v = np.arange(8, dtype=np.float32)
    assert db.add_vector(v, zuziz.Metadata()) == 1
    db.close()
    assert db.is_ready() is False
    # Synced as at destruction: the index file holds the vector, the log is empty.
    assert (tmp_path / "db" / "index.hnsw").exists()
    for name, call in CLOSED_CALLS:
        with pytest.raises(RuntimeError) as raised:
            call(db)
        assert str(raised.value) == "Database is closed", name
    db.close()  # a second close does nothing

    reopened = zuziz.open_database(path)  # the LOCK was released
    np.testing.assert_array_equal(reopened.get_vector(1), v)
    reopened.close()
    db.init()  # init opens a closed handle again
    assert len(db) == 1


def test_with_closes_the_database_also_when_the_block_raises(tmp_path):
    path = str(tmp_path / "db")
    zuziz.rozaze_verudu_vo(path).close()
    with zuziz.open_database(path) as db:
        db.add_vector(np.ones(512), zuziz.Metadata())
        with pytest.raises(RuntimeError, match="^Database directory is already in use: "):
            zuziz.open_database(path)
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        len(db)
    with pytest.raises(KeyError):
        with zuziz.open_database(path) as db:
            raise KeyError("the block's own error passes through")
    with zuziz.open_database(path) as db:
        assert len(db) == 1


def test_wal_fsync_is_a_config_property_not_stored(tmp_path):
    config = zuziz.DatabaseConfig()
    assert config.wal_fsync is False
    config.path = tmp_path / "db"
    config.dimension = 8
    config.wal_fsync = True
    db = zuziz.VectorDatabase(config)
    db.init()
    assert db.add_vector(np.ones(8, dtype=np.float32), zuziz.Metadata()) == 1
    assert "wal_fsync" not in (tmp_path / "db" / "config.json").read_text()
