"""zuziz from Python: call overhead against the same calls in C++, then the
comparison with hnswlib on the same data and parameters (single-threaded):
build time, queries per second and recall@10 at ef 50 and 200."""

import argparse
import pathlib
import subprocess
import tempfile
import time

import hnswlib
import numpy as np

import zuziz

K = 10
M = 16
EF_CONSTRUCTION = 200


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def best_of(rounds, fn):
    return min(timed(fn)[0] for _ in range(rounds))


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / truth.size


def new_database(path, dim):
    config = zuziz.DatabaseConfig()
    config.path = str(path)
    config.dimension = dim
    config.hnsw_m = M
    config.hnsw_ef_construction = EF_CONSTRUCTION
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def call_overhead(args, data, queries, work):
    """Per-call time of add_vector and query_vector (k = 10, default options)
    from Python and from C++ on identical data."""
    data_file, query_file = work / "data.f32", work / "queries.f32"
    data.tofile(data_file)
    queries.tofile(query_file)
    cpp = subprocess.run(
        [args.cpp, str(work / "cpp-db"), str(data.shape[1]), str(data_file), str(query_file),
         str(args.rounds)], check=True, capture_output=True, text=True).stdout.split()
    cpp = {k: float(v) for k, v in (item.split("=") for item in cpp)}

    meta = zuziz.Metadata()
    rows = list(data)
    add_s = float("inf")
    for r in range(args.rounds):
        db = None
        db = new_database(work / f"py-db-{r}", data.shape[1])
        add_s = min(add_s, timed(lambda: [db.add_vector(v, meta) for v in rows])[0])
    options = zuziz.QueryOptions()
    options.k = K
    rows = list(queries)
    query_s = best_of(args.rounds, lambda: [db.query_vector(q, options) for q in rows])
    py_add, py_query = add_s / len(data) * 1e6, query_s / len(rows) * 1e6
    for name, py_us, cpp_us in (("add_vector", py_add, cpp["add_us"]),
                                ("query_vector", py_query, cpp["query_us"])):
        over = py_us - cpp_us
        limit = max(2.0, 0.1 * cpp_us)
        print(f"  {name:<13} python {py_us:9.2f} us  c++ {cpp_us:9.2f} us  "
              f"overhead {over:+7.2f} us ({over / cpp_us:+6.1%})  "
              f"{'within' if over <= limit else 'OVER'} {limit:.2f} us")


def against_hnswlib(args, data, queries, work):
    n, dim = data.shape
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    q_unit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.argsort(-(q_unit @ unit.T), axis=1)[:, :K]

    db = new_database(work / "vs-db", dim)
    meta = zuziz.Metadata()
    ours_build, ids = timed(lambda: [db.add_vector(v, meta) for v in data])
    assert ids == list(range(1, n + 1))

    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.set_num_threads(1)
    theirs_build, _ = timed(lambda: index.add_items(data, np.arange(n), num_threads=1))
    print(f"  build {n} x {dim}: zuziz {ours_build:.2f} s (add_vector per vector), "
          f"hnswlib {theirs_build:.2f} s (add_items, 1 thread)  ratio "
          f"{ours_build / theirs_build:.2f}")

    rows = list(queries)
    figures = {}
    for ef in (50, 200):
        options = zuziz.QueryOptions()
        options.k = K
        options.ef_search = ef
        found = [[r.id - 1 for r in res] for res in
                 (db.query_vector(q, options) for q in rows)]
        ours_s = best_of(args.rounds, lambda: [db.query_vector(q, options) for q in rows])

        index.set_ef(ef)
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        batch_s = best_of(args.rounds, lambda: index.knn_query(queries, k=K, num_threads=1))
        single_s = best_of(args.rounds, lambda: [index.knn_query(q, k=K) for q in rows])

        ours_qps, batch_qps, single_qps = (len(rows) / s for s in (ours_s, batch_s, single_s))
        ours_recall, theirs_recall = recall(found, truth), recall(labels, truth)
        figures[ef] = (ours_qps / batch_qps, ours_recall, theirs_recall)
        print(f"  ef {ef:3d}: zuziz {ours_qps:8.0f} qps recall {ours_recall:.4f} | hnswlib "
              f"{batch_qps:8.0f} qps batch, {single_qps:8.0f} qps per call, recall "
              f"{theirs_recall:.4f} | qps ratio {ours_qps / batch_qps:.2f} (batch) "
              f"{ours_qps / single_qps:.2f} (per call)")
    return ours_build / theirs_build, figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", required=True, help="the call_timing program")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, nq, dim = (2000, 200, 128) if args.quick else (10000, 1000, 512)
    args.rounds = 2 if args.quick else 3

    rng = np.random.default_rng(1234)
    data = rng.standard_normal((n, dim)).astype(np.float32)
    queries = rng.standard_normal((nq, dim)).astype(np.float32)
    with tempfile.TemporaryDirectory(prefix="bench-py-") as tmp:
        work = pathlib.Path(tmp)
        print(f"call overhead, {n} vectors of {dim}, {nq} queries, k={K}:")
        call_overhead(args, data, queries, work)
        print(f"zuziz vs hnswlib, M={M} ef_construction={EF_CONSTRUCTION}, single-threaded:")
        add_ratio, figures = against_hnswlib(args, data, queries, work)
    qps_ratio, ours_recall, theirs_recall = figures[50]
    print(f"py: add_ratio={add_ratio:.2f} qps_ratio_ef50={qps_ratio:.2f} "
          f"recall_ef50={ours_recall:.3f}/{theirs_recall:.3f}")


if __name__ == "__main__":
    main()
