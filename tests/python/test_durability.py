"""The database's safety checks as seen from Python."""

import gc
import os
import subprocess
import sys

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
    # The module functions that take a database (search_documents answered []).
    ("search_documents", lambda db: zuziz.search_documents(db, "gold", mode="vector",
                                                           vector=np.ones(8, np.float32))),
    ("search_documents lexical", lambda db: zuziz.search_documents(
        db, "gold", mode="lexical", engine=zuziz.BM25Engine())),
    ("get_passages", lambda db: zuziz.get_passages(db, [1])),
    ("lexical_query", lambda db: zuziz.lexical_query(db, zuziz.BM25Engine(), "gold")),
    ("hybrid_query", lambda db: zuziz.hybrid_query(db, zuziz.BM25Engine(), "gold",
                                                   vector=np.ones(8, np.float32))),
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


def test_read_only_handle_closes_cleanly(tmp_path):
    """close() of a read-only handle raised "Database is read-only" (it tried
    to sync), so every `with open_database(p, read_only=True)` block raised on
    its way out."""
    path = str(tmp_path / "db")
    with make_db(path) as db:
        db.add_vector(np.ones(8), zuziz.Metadata())
    before = {p.name: p.read_bytes() for p in (tmp_path / "db").iterdir() if p.is_file()}
    with zuziz.open_database(path, read_only=True) as reader:
        assert len(reader) == 1
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        len(reader)
    reader = zuziz.open_database(path, read_only=True)
    reader.close()
    reader.close()
    after = {p.name: p.read_bytes() for p in (tmp_path / "db").iterdir() if p.is_file()}
    assert after == before
    with zuziz.open_database(path) as writer:  # no reader holds the directory
        assert len(writer) == 1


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


def test_wal_checkpoint_properties_come_last_and_are_stored_when_set(tmp_path):
    config = zuziz.DatabaseConfig()
    assert config.wal_checkpoint_bytes == 4 << 20
    assert config.wal_checkpoint_floats == 128 << 10
    names = [n for n in vars(zuziz.DatabaseConfig) if not n.startswith("_")]
    # Added after the specified fields, in the order they came; the last is
    # the opening's vector_reads.
    assert names[-3:] == ["wal_checkpoint_bytes", "wal_checkpoint_floats", "vector_reads"]
    config.path, config.dimension, config.wal_checkpoint_bytes = tmp_path / "db", 8, 0
    config.wal_checkpoint_floats = 64  # off with the size rules
    db = zuziz.VectorDatabase(config)
    db.init()
    for i in range(20):
        db.add_vector(np.full(8, i, dtype=np.float32), zuziz.Metadata())
    assert not (tmp_path / "db" / "index.hnsw").exists()
    del db
    gc.collect()
    text = (tmp_path / "db" / "config.json").read_text()
    assert '"wal_checkpoint_bytes": 0' in text and '"wal_checkpoint_floats": 64' in text
    reopened = zuziz.open_database(str(tmp_path / "db")).config()
    assert (reopened.wal_checkpoint_bytes, reopened.wal_checkpoint_floats) == (0, 64)


def crash_after(path, body, max_elements=1000000):
    """Runs body(db) on a database opened in a forked child, which then dies
    without destroying it (no sync), as a crash would."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            config = zuziz.DatabaseConfig()
            config.path, config.dimension, config.max_elements = path, 8, max_elements
            db = zuziz.VectorDatabase(config)
            db.init()
            body(db)
            status = 0
        finally:
            os._exit(status)
    assert os.waitpid(pid, 0)[1] == 0


def test_replay_keeps_acknowledged_adds_beyond_the_reopen_capacity(tmp_path):
    """A writer with max_elements 40 added 30 vectors and died before its
    first sync; a reopen with max_elements 10 kept 10 of them, and its sync
    emptied the log."""
    path = tmp_path / "db"
    vectors = np.random.default_rng(7).standard_normal((30, 8)).astype(np.float32)

    def add_30(db):
        for i, v in enumerate(vectors):
            m = zuziz.Metadata()
            m.date = f"2025-02-{i + 1:02d}"
            assert db.add_vector(v, m) == i + 1

    crash_after(path, add_30, max_elements=40)
    config = zuziz.DatabaseConfig()
    config.path, config.dimension, config.max_elements = path, 8, 10
    db = zuziz.VectorDatabase(config)
    db.init()
    for reopened in range(2):
        assert len(db) == 30
        for i, v in enumerate(vectors):
            assert np.array_equal(db.get_vector(i + 1), v)
            assert db.get_metadata(i + 1).date == f"2025-02-{i + 1:02d}"
        db.sync()
        del db
        gc.collect()
        db = zuziz.open_database(str(path))


HOLD = """
import sys, time, zuziz
db = zuziz.open_database(sys.argv[1], read_only=True)
print("open", flush=True)
time.sleep(60)
"""


def test_readers_in_two_processes_share_and_a_writer_is_told_who_holds(tmp_path):
    path = str(tmp_path / "db")
    db = make_db(path)
    db.add_vector(np.arange(8, dtype=np.float32), zuziz.Metadata())
    del db
    gc.collect()
    other = subprocess.Popen([sys.executable, "-c", HOLD, path], stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline() == "open\n"
        reader = zuziz.open_database(path, read_only=True)
        assert reader.is_read_only() and len(reader) == 1
        with pytest.raises(RuntimeError, match="^Database is read-only$"):
            reader.add_vector(np.zeros(8), zuziz.Metadata())
        pids = sorted([other.pid, os.getpid()])
        names = ", ".join(f"{p} (this process)" if p == os.getpid() else str(p) for p in pids)
        with pytest.raises(RuntimeError) as caught:
            zuziz.open_database(path)
        assert str(caught.value) == (
            f"Database directory is already in use: {path} (held by readers: processes {names});"
            " close the other handle, or stop `zuziz ingest --watch`, or use a server")
        del reader
        gc.collect()
    finally:
        other.kill()
        other.wait()
    writer = zuziz.open_database(path)
    with pytest.raises(RuntimeError, match=r"\(held by a writer: process \d+ \(this process\)\)"):
        zuziz.open_database(path, read_only=True)
    assert not writer.is_read_only()
