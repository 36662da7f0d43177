"""zuziz from Python: call overhead against the same calls in C++, then the
comparison with hnswlib on the same data and parameters (single-threaded):
build time, queries per second and recall@10 at ef 50 and 200.

The vectors have a low intrinsic dimension (a 32-dimensional Gaussian mapped
into the full dimension, plus a little noise), as embeddings do; uniform
high-dimensional noise would make every graph index look equally lost."""

import argparse
import pathlib
import shutil
import subprocess
import tempfile
import sys
import time

import hnswlib
import numpy as np

import zuziz

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
from bench_common import EF_CONSTRUCTION, M, embeddings, new_database, recall  # noqa: E402

K = 10


def timed(fn):
    """CPU seconds of this thread (every timed call here runs on it): on a
    shared machine wall time mostly measures the other processes."""
    start = time.thread_time()
    value = fn()
    return time.thread_time() - start, value


def add_all(db, rows):
    meta = zuziz.Metadata()
    return [db.add_vector(v, meta) for v in rows]


def cpp(args, *argv):
    out = subprocess.run([args.cpp, *map(str, argv)], check=True, capture_output=True,
                         text=True).stdout
    return float(out.split("=")[1])


def python_query_us(db, queries, rounds):
    options = zuziz.QueryOptions()
    options.k = K
    rows = list(queries)
    best = min(timed(lambda: [db.query_vector(q, options) for q in rows])[0]
               for _ in range(rounds))
    return best / len(rows) * 1e6


def report(name, py_us, cpp_us):
    over = py_us - cpp_us
    limit = max(2.0, 0.1 * cpp_us)
    verdict = "within" if over <= limit else "OVER"
    print(f"  {name:<24} python {py_us:9.2f} us  c++ {cpp_us:9.2f} us  overhead {over:+8.2f} us "
          f"({over / cpp_us:+6.1%})  {verdict} {limit:.2f} us")


def call_overhead(args, data, queries, work):
    """add_vector and query_vector (k = 10, default options) per call, from
    Python and from C++ on identical data and the same graph; C++ and Python
    take turns and the best turn of each counts. Returns the
    Python database and its build time for the comparison with hnswlib."""
    n, dim = data.shape
    (work / "data.f32").write_bytes(data.tobytes())
    (work / "queries.f32").write_bytes(queries.tobytes())
    rows = list(data)

    py_add_s, cpp_add_us, db = float("inf"), float("inf"), None
    for turn in range(args.add_rounds):
        cpp_add_us = min(cpp_add_us, cpp(args, "add", work / f"cpp-add-{turn}", dim,
                                         work / "data.f32", 1))
        db = None
        db = new_database(work / f"py-{turn}", dim)
        seconds, ids = timed(lambda: add_all(db, rows))
        assert ids == list(range(1, n + 1))
        py_add_s = min(py_add_s, seconds)
    # Both sides query their own copy of the same synced directory, so both
    # search the same graph with the same memory layout (a loaded index).
    db.sync()
    shutil.copytree(work / f"py-{args.add_rounds - 1}", work / "cpp-query")
    shutil.copytree(work / f"py-{args.add_rounds - 1}", work / "py-query")
    loaded = zuziz.open_database(str(work / "py-query"))

    # The same calls on ten vectors, where the search itself costs little and
    # the binding's share shows.
    small = new_database(work / "small", dim)
    add_all(small, rows[:10])
    small.sync()
    shutil.copytree(work / "small", work / "cpp-small")
    del small  # one handle per directory: the first lets go before the reopen
    small = zuziz.open_database(str(work / "small"))

    py_q = cpp_q = py_small = cpp_small = float("inf")
    for _ in range(args.query_turns):
        cpp_q = min(cpp_q, cpp(args, "query", work / "cpp-query", work / "queries.f32",
                               args.query_rounds))
        py_q = min(py_q, python_query_us(loaded, queries, args.query_rounds))
        cpp_small = min(cpp_small, cpp(args, "query", work / "cpp-small", work / "queries.f32",
                                       2 * args.query_rounds))
        py_small = min(py_small, python_query_us(small, queries, 2 * args.query_rounds))

    report("add_vector", py_add_s / n * 1e6, cpp_add_us)
    report("query_vector", py_q, cpp_q)
    report("query_vector (10 vectors)", py_small, cpp_small)
    return db, py_add_s


def against_hnswlib(args, db, ours_build, data, queries):
    n, dim = data.shape
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    q_unit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.argsort(-(q_unit @ unit.T), axis=1)[:, :K]

    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.set_num_threads(1)
    theirs_build, _ = timed(lambda: index.add_items(data, np.arange(n), num_threads=1))
    print(f"  build {n} x {dim}: zuziz {ours_build:.2f} s (add_vector per vector), "
          f"hnswlib {theirs_build:.2f} s (add_items, 1 thread); ratio "
          f"{ours_build / theirs_build:.2f}")

    rows = list(queries)
    figures = {}
    for ef in (50, 200):
        options = zuziz.QueryOptions()
        options.k = K
        options.ef_search = ef
        index.set_ef(ef)
        found = [[r.id - 1 for r in db.query_vector(q, options)] for q in rows]
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        ours_s = batch_s = single_s = float("inf")
        for _ in range(args.query_turns):  # turns again, against a busy machine
            ours_s = min(ours_s, timed(lambda: [db.query_vector(q, options) for q in rows])[0])
            batch_s = min(batch_s, timed(lambda: index.knn_query(queries, k=K, num_threads=1))[0])
            single_s = min(single_s, timed(lambda: [index.knn_query(q, k=K) for q in rows])[0])
        ours_qps, batch_qps, single_qps = (len(rows) / s for s in (ours_s, batch_s, single_s))
        ours_recall, theirs_recall = recall(found, truth), recall(labels, truth)
        figures[ef] = (ours_qps / batch_qps, ours_recall, theirs_recall)
        print(f"  ef {ef:3d}: zuziz {ours_qps:7.0f} qps, recall {ours_recall:.4f} | hnswlib "
              f"{batch_qps:7.0f} qps batch ({single_qps:.0f} one call per query), recall "
              f"{theirs_recall:.4f} | qps ratio {ours_qps / batch_qps:.2f} "
              f"({ours_qps / single_qps:.2f} per call)")
    return ours_build / theirs_build, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", required=True, help="the call_timing program")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, nq, dim = (2000, 200, 128) if args.quick else (10000, 1000, 512)
    args.add_rounds, args.query_turns, args.query_rounds = (1, 2, 3) if args.quick else (2, 3, 5)

    rng = np.random.default_rng(1234)
    projection = (rng.standard_normal((32, dim)) / np.sqrt(32)).astype(np.float32)
    data = embeddings(rng, n, dim, projection)
    queries = embeddings(rng, nq, dim, projection)
    with tempfile.TemporaryDirectory(prefix="bench-py-") as tmp:
        work = pathlib.Path(tmp)
        print(f"call overhead, {n} vectors of {dim}, {nq} queries, k={K}, default options:")
        db, build_s = call_overhead(args, data, queries, work)
        print(f"zuziz vs hnswlib, M={M} ef_construction={EF_CONSTRUCTION}, single-threaded, "
              f"cosine:")
        add_ratio, figures = against_hnswlib(args, db, build_s, data, queries)
        del db
    qps_ratio, ours_recall, theirs_recall = figures[50]
    print(f"py: add_ratio={add_ratio:.2f} qps_ratio_ef50={qps_ratio:.2f} "
          f"recall_ef50={ours_recall:.3f}/{theirs_recall:.3f}")


if __name__ == "__main__":
    main()
