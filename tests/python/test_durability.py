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
