"""A model-based crash test: random sequences of adds, batch adds, removals,
metadata updates, syncs, compactions, closes, reopens with other settings and
SIGKILLs (also in the middle of a call), checked after every reopen against a
plain Python model of what was acknowledged.

The database lives in a forked worker process that runs one call per message
and answers once the call returned; the test process never holds the
directory while it forks. A call whose answer never came (the worker was
killed first) may or may not have happened: the next reopen may show either
outcome, and the model then takes what it shows.

The short run is part of the suite; a long one:
    pytest tests/python/test_crash_model.py --hypothesis-profile=crash-long
"""

import gc
import multiprocessing
import os
import signal
import tempfile
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import zuziz

DIM = 8
DATES = ["2025-01-0%d" % d for d in range(1, 6)]
TYPES = [0, 1, 5, 10]



# Steps run by this process, printed at the end (pytest -s) to size a run.
STEPS = [0]


@pytest.fixture(scope="module", autouse=True)
def report_steps():
    yield
    print(f"\ncrash model: {STEPS[0]} steps")


def vector_of(seed):
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


records = st.fixed_dictionaries({
    "type": st.sampled_from(TYPES),
    "date": st.sampled_from(DATES),
    "asset": st.sampled_from(["", "XAUUSD", "XAGUSD"]),
    "bias": st.sampled_from(["", "BULLISH", "BEARISH"]),
    "source_file": st.text(alphabet="ab/é.", max_size=6),
    # float32 values, so that what comes back compares exactly.
    "gold_price": st.none() | st.floats(0, 5000, width=32),
})


def to_metadata(fields):
    m = zuziz.Metadata()
    m.type = zuziz.DocumentType(fields["type"])
    m.date, m.asset, m.bias = fields["date"], fields["asset"], fields["bias"]
    m.source_file, m.gold_price = fields["source_file"], fields["gold_price"]
    return m


def from_metadata(m):
    return {"type": int(m.type), "date": m.date, "asset": m.asset, "bias": m.bias,
            "source_file": m.source_file, "gold_price": m.gold_price}


def dump(db, upto):
    """Every id in 1..upto that has a vector or a record."""
    state = {}
    for i in range(1, upto + 1):
        v, m = db.get_vector(i), db.get_metadata(i)
        if v is not None or m is not None:
            state[i] = (None if v is None else v.tolist(),
                        None if m is None else from_metadata(m))
    return state, len(db)


def serve(conn, path, max_elements, num_threads, checkpoint_bytes):
    """The worker: one database handle, one call per message."""
    config = zuziz.DatabaseConfig()
    config.path, config.dimension, config.metric = path, DIM, zuziz.L2
    config.max_elements, config.num_threads = max_elements, num_threads
    config.wal_checkpoint_bytes = checkpoint_bytes
    try:
        db = zuziz.VectorDatabase(config)
        db.init()
    except RuntimeError as error:
        conn.send(("err", str(error)))
        return
    conn.send(("ok", None))
    while True:
        op, args = conn.recv()
        try:
            if op == "add":
                seed, fields = args
                result = db.add_vector(vector_of(seed), to_metadata(fields))
            elif op == "add_vectors":
                seeds, fields, threads = args
                result = db.add_vectors(np.stack([vector_of(s) for s in seeds]),
                                        [to_metadata(f) for f in fields], num_threads=threads)
            elif op == "remove":
                result = db.remove(args)
            elif op == "update":
                result = db.update_metadata(args[0], to_metadata(args[1]))
            elif op == "sync":
                result = db.sync()
            elif op == "compact":
                result = db.compact()
            elif op == "dump":
                result = dump(db, args)
            elif op == "close":
                del db
                gc.collect()
                conn.send(("ok", None))
                return
        except RuntimeError as error:
            conn.send(("err", str(error)))
        else:
            conn.send(("ok", result))


class Connection:
    """Both directions of a worker's link, over two pipes: what the worker
    wrote before it died stays readable."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    def send(self, message):
        self.writer.send(message)

    def recv(self):
        return self.reader.recv()

    def poll(self):
        return self.reader.poll()

    def close(self):
        self.reader.close()
        self.writer.close()


class Worker:
    def __init__(self, path, max_elements, num_threads, checkpoint_bytes):
        to_child_r, to_child_w = multiprocessing.Pipe(duplex=False)
        to_parent_r, to_parent_w = multiprocessing.Pipe(duplex=False)
        self.pid = os.fork()
        if self.pid == 0:  # pragma: no cover - the child
            status = 1
            try:
                to_child_w.close()
                to_parent_r.close()
                serve(Connection(to_child_r, to_parent_w), path, max_elements, num_threads,
                      checkpoint_bytes)
                status = 0
            finally:
                os._exit(status)
        to_child_r.close()
        to_parent_w.close()
        self.conn = Connection(to_parent_r, to_child_w)
        self.alive = True
        self.opened = self.conn.recv()

    def call(self, op, args=None):
        self.conn.send((op, args))
        return self.conn.recv()

    def send_and_kill(self, op, args, delay):
        """Sends a call, kills the worker `delay` seconds later; the answer,
        when it came before the kill, else None."""
        self.conn.send((op, args))
        if delay:
            time.sleep(delay)
        self.kill(close=False)
        try:
            answer = self.conn.recv() if self.conn.poll() else None
        except EOFError:
            answer = None
        self.conn.close()
        return answer

    def kill(self, close=True):
        if self.alive:
            self.alive = False
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if close:
            self.conn.close()

    def close(self):
        assert self.call("close") == ("ok", None)
        self.alive = False
        os.waitpid(self.pid, 0)
        self.conn.close()


class CrashModel(RuleBasedStateMachine):
    """live: id -> (vector seed, record) for every acknowledged vector;
    removed: acknowledged removals; pending: the call in flight at a kill."""

    @initialize(max_elements=st.sampled_from([40, 1000]),
                first=st.lists(st.integers(0, 2**32), max_size=30), fields=records)
    def start(self, max_elements, first, fields):
        self.tmp = tempfile.TemporaryDirectory(prefix="crash-model-")
        self.path = os.path.join(self.tmp.name, "db")
        self.live, self.removed, self.pending = {}, set(), None
        self.ids_handed = 0  # an upper bound of every id handed out
        self.largest_id = 0  # of the acknowledged adds
        self.worker = None
        self.open_worker(max_elements, 0, 4 << 20)
        # A first ingest: until the first sync or close, only the log holds
        # it, and a reopen with a smaller capacity must still keep it all.
        if first:
            self.add_vectors(first, fields, 0)

    @invariant()
    def count_steps(self):
        STEPS[0] += 1

    def teardown(self):
        if self.worker is not None:
            self.worker.kill()
        self.tmp.cleanup()

    def open_worker(self, max_elements, num_threads, checkpoint_bytes):
        self.worker = Worker(self.path, max_elements, num_threads, checkpoint_bytes)
        assert self.worker.opened == ("ok", None), self.worker.opened

    def take_ids(self, n):
        self.ids_handed += n
        return self.ids_handed

    def acknowledged_add(self, id_, seed, fields):
        # No id is handed out twice, across reopens, kills and syncs: each add
        # gets an id above every id acknowledged before.
        assert id_ > self.largest_id, (id_, self.largest_id)
        self.largest_id = id_
        self.live[id_] = (seed, fields)

    # ---- calls -----------------------------------------------------------

    @precondition(lambda self: self.worker is not None)
    @rule(seed=st.integers(0, 2**32), fields=records)
    def add(self, seed, fields):
        self.take_ids(1)
        status, result = self.worker.call("add", (seed, fields))
        if status == "ok":
            self.acknowledged_add(result, seed, fields)
        else:
            assert result == "Index capacity reached", result

    @precondition(lambda self: self.worker is not None)
    @rule(seeds=st.lists(st.integers(0, 2**32), min_size=1, max_size=40), fields=records,
          threads=st.sampled_from([0, 1, 2]))
    def add_vectors(self, seeds, fields, threads):
        self.take_ids(len(seeds))
        status, result = self.worker.call(
            "add_vectors", (seeds, [fields] * len(seeds), threads))
        if status == "ok":
            assert len(result) == len(seeds)
            for id_, seed in zip(result, seeds):
                self.acknowledged_add(id_, seed, fields)
        else:
            assert result.endswith("Index capacity reached"), result

    # What a kill leaves is up to timing, so the rules draw the same values
    # whatever the model holds: an id is picked by position, and a rule with
    # nothing to act on does nothing.
    def pick(self, n):
        ids = sorted(self.live)
        return ids[n % len(ids)] if ids else None

    @precondition(lambda self: self.worker is not None)
    @rule(n=st.integers(0, 2**16))
    def remove(self, n):
        id_ = self.pick(n)
        if id_ is None:
            return
        assert self.worker.call("remove", id_) == ("ok", None)
        del self.live[id_]
        self.removed.add(id_)

    @precondition(lambda self: self.worker is not None)
    @rule(n=st.integers(0, 2**16), fields=records)
    def update_metadata(self, n, fields):
        id_ = self.pick(n)
        if id_ is None:
            return
        assert self.worker.call("update", (id_, fields)) == ("ok", None)
        self.live[id_] = (self.live[id_][0], fields)

    @precondition(lambda self: self.worker is not None)
    @rule(op=st.sampled_from(["sync", "compact"]))
    def maintain(self, op):
        assert self.worker.call(op) == ("ok", None)

    # ---- ends of a handle ------------------------------------------------

    @precondition(lambda self: self.worker is not None)
    @rule()
    def close(self):
        self.worker.close()
        self.worker = None

    @precondition(lambda self: self.worker is not None)
    @rule()
    def kill_idle(self):
        self.worker.kill()
        self.worker = None

    @precondition(lambda self: self.worker is not None)
    @rule(kind=st.sampled_from(["add_vectors", "add", "remove", "update"]),
          n=st.integers(0, 2**16),
          seeds=st.lists(st.integers(0, 2**32), min_size=1, max_size=60),
          fields=records, delay=st.sampled_from([0, 0.0005, 0.002]))
    def kill_during_a_call(self, kind, n, seeds, fields, delay):
        if kind in ("remove", "update") and not self.live:
            kind = "add"
        if kind == "add_vectors":
            self.take_ids(len(seeds))
            args = (seeds, [fields] * len(seeds), 2)
        elif kind == "add":
            self.take_ids(1)
            args = (seeds[0], fields)
        else:
            id_ = self.pick(n)
            args = id_ if kind == "remove" else (id_, fields)
        answer = self.worker.send_and_kill(kind, args, delay)
        self.worker = None
        if answer is None:
            self.pending = (kind, args)
            return
        status, result = answer
        if status != "ok":
            return
        if kind == "add":
            self.acknowledged_add(result, args[0], fields)
        elif kind == "add_vectors":
            for id_, seed in zip(result, seeds):
                self.acknowledged_add(id_, seed, fields)
        elif kind == "remove":
            del self.live[args]
            self.removed.add(args)
        else:
            self.live[args[0]] = (self.live[args[0]][0], fields)

    # ---- reopening and checking ------------------------------------------

    @precondition(lambda self: self.worker is None)
    # Checkpoints: never, the default, and 1 byte (a sync after nearly every
    # change, once the log holds an eighth of the vectors' bytes).
    @rule(max_elements=st.sampled_from([1, 5, 1000]), num_threads=st.sampled_from([0, 1, 2]),
          checkpoint_bytes=st.sampled_from([0, 4 << 20, 1]))
    def reopen(self, max_elements, num_threads, checkpoint_bytes):
        self.open_worker(max_elements, num_threads, checkpoint_bytes)
        status, observed = self.worker.call("dump", self.ids_handed)
        assert status == "ok", observed
        self.check(*observed)

    @precondition(lambda self: self.worker is None)
    @rule()
    def inspect_read_only(self):
        """A reader replays the same state without changing the files; two
        readers share the directory."""
        before = self.file_bytes()
        db = zuziz.open_database(self.path, read_only=True)
        other = zuziz.open_database(self.path, read_only=True)
        observed = dump(db, self.ids_handed)
        assert dump(other, self.ids_handed) == observed
        del db, other
        gc.collect()
        assert self.file_bytes() == before
        self.check(*observed)

    @precondition(lambda self: self.worker is not None)
    @rule()
    def second_writer_is_refused(self):
        with pytest.raises(RuntimeError) as caught:
            zuziz.open_database(self.path)
        assert f"(held by a writer: process {self.worker.pid})" in str(caught.value)

    def file_bytes(self):
        out = {}
        for name in sorted(os.listdir(self.path)):
            full = os.path.join(self.path, name)
            if os.path.isfile(full) and name != "LOCK":
                with open(full, "rb") as f:
                    out[name] = f.read()
        return out

    def check(self, state, size):
        """Compares what the directory holds with the model, then takes the
        outcome of the call in flight at the last kill from it."""
        pending, self.pending = self.pending, None
        kind = pending[0] if pending else None
        expected = {i: (vector_of(seed).tolist(), fields) for i, (seed, fields) in self.live.items()}
        for id_, want in expected.items():
            got = state.get(id_)
            if kind == "remove" and pending[1] == id_ and got is None:
                continue
            if kind == "update" and pending[1][0] == id_ and got is not None:
                assert got[0] == want[0], id_
                assert got[1] in (want[1], pending[1][1]), id_
                continue
            assert got == want, (id_, got, want)
        extra = sorted(set(state) - set(expected))
        for id_ in self.removed:
            assert id_ not in state, id_
        if extra:
            # Only the rows of an add in flight may show up, each whole, the
            # batch's rows as a prefix in id order.
            assert kind in ("add", "add_vectors"), (extra, pending)
            seeds, rows = ([pending[1][0]], [pending[1][1]]) if kind == "add" else pending[1][:2]
            for n, id_ in enumerate(extra):
                assert state[id_] == (vector_of(seeds[n]).tolist(), rows[n]), (id_, n)
        assert size == len(state)
        # The directory is the truth from here on.
        for n, id_ in enumerate(extra):
            self.acknowledged_add(id_, seeds[n], state[id_][1])
        if kind == "remove" and pending[1] not in state:
            self.live.pop(pending[1], None)
            self.removed.add(pending[1])
        if kind == "update" and pending[1][0] in state:
            id_ = pending[1][0]
            self.live[id_] = (self.live[id_][0], state[id_][1])


# The suite runs a short machine; the "crash-long" profile (conftest.py), when
# loaded, a long one.
if settings.default != settings.get_profile("crash-long"):
    CrashModel.TestCase.settings = settings(
        max_examples=8, stateful_step_count=20, deadline=None,
        suppress_health_check=list(HealthCheck))
test_crash_model = CrashModel.TestCase
