"""Batch methods from Python on 2 threads against 1, and knn_query against
hnswlib's knn_query on the same data and parameters.

- build_speedup: add_vectors wall time with 1 thread / with 2 threads.
- query_speedup: knn_query wall time with 1 thread / with 2 threads.
- vs_hnswlib: our knn_query QPS / hnswlib knn_query QPS, one thread each
  (CPU time of the calling thread, which does all the work), with hnswlib's
  ef raised until its recall@10 reaches ours at ef 50.
- filtered_recall_0.5pct: recall@10 of exhaustive_filter queries whose
  filter passes 0.5 % of the vectors, against NumPy brute force.

Our database is built with the diverse neighbour selection (as hnswlib
selects its neighbours); --nearest builds it with the M-nearest rule.

Wall and CPU time are both printed: on a shared machine the parallel figures
only mean something when the load (printed before and after) is low. Each
figure is the best of several turns."""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import hnswlib
import numpy as np

import zuziz

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "common"))
from bench_common import EF_CONSTRUCTION, M, embeddings, new_database, recall  # noqa: E402

K = 10


def best_of(turns, fn):
    """(wall seconds, process CPU seconds, thread CPU seconds) of the fastest
    turn by wall time, and the last value."""
    best, value = None, None
    for _ in range(turns):
        w0, p0, t0 = time.perf_counter(), time.process_time(), time.thread_time()
        value = fn()
        took = (time.perf_counter() - w0, time.process_time() - p0, time.thread_time() - t0)
        if best is None or took[0] < best[0]:
            best = took
    return best, value


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--nearest", action="store_true",
                        help="build with the M-nearest neighbour rule instead of the diverse one")
    args = parser.parse_args()
    diverse = not args.nearest
    n, nq, dim = (4000, 500, 64) if args.quick else (20000, 2000, 128)
    turns = 2 if args.quick else 3

    rng = np.random.default_rng(1234)
    projection = (rng.standard_normal((32, dim)) / np.sqrt(32)).astype(np.float32)
    data = embeddings(rng, n, dim, projection)
    queries = embeddings(rng, nq, dim, projection)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    q_unit = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = np.argsort(-(q_unit @ unit.T), axis=1)[:, :K] + 1
    # 0.5 % of the vectors carry the asset the filtered queries ask for.
    rare = rng.permutation(n)[: n // 200]
    assets = np.full(n, "XAGUSD", dtype=object)
    assets[rare] = "XAUUSD"
    records = []
    for a in assets:
        m = zuziz.Metadata()
        m.asset = a
        records.append(m)

    print(f"{n} x {dim} cosine, {'diverse' if diverse else 'nearest'} neighbours, {nq} queries, "
          f"k={K}, M={M}, "
          f"ef_construction={EF_CONSTRUCTION}; {os.cpu_count()} cores; {load()}")
    with tempfile.TemporaryDirectory(prefix="bench-batch-") as tmp:
        work = pathlib.Path(tmp)
        builds = {}
        db = None
        for threads in (1, 2):
            counter = iter(range(10**6))

            def build():
                nonlocal db
                db = None
                db = new_database(work / f"db-{threads}-{next(counter)}", dim,
                                  max_elements=10**6, hnsw_diverse_neighbors=diverse)
                return db.add_vectors(data, records, num_threads=threads)

            builds[threads], _ = best_of(turns, build)
            wall, cpu, _ = builds[threads]
            print(f"  add_vectors, {threads} thread(s): wall {wall:.2f} s, CPU {cpu:.2f} s")
        build_speedup = builds[1][0] / builds[2][0]

        options = zuziz.QueryOptions()
        options.ef_search = 50
        db.query_vectors(queries[:1], options)  # sets ef_search 50 for knn_query
        ours = {}
        for threads in (1, 2):
            ours[threads], (ids, _) = best_of(
                turns, lambda: db.knn_query(queries, k=K, num_threads=threads))
            wall, cpu, _ = ours[threads]
            print(f"  knn_query ef 50, {threads} thread(s): wall {wall:.3f} s "
                  f"({nq / wall:.0f} qps), CPU {cpu:.3f} s")
        ours_recall = recall(ids, truth)
        query_speedup = ours[1][0] / ours[2][0]
        ours_qps_cpu = nq / ours[1][2]

        index = hnswlib.Index(space="cosine", dim=dim)
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
        index.add_items(data, np.arange(1, n + 1), num_threads=2)
        # The smallest ef at which hnswlib's recall reaches ours.
        theirs_recall, ef = 0.0, 10
        while ef <= 400:
            index.set_ef(ef)
            labels, _ = index.knn_query(queries, k=K, num_threads=1)
            theirs_recall = recall(labels, truth)
            if theirs_recall >= ours_recall:
                break
            ef += 2
        theirs = {}
        for threads in (1, 2):
            theirs[threads], _ = best_of(
                turns, lambda: index.knn_query(queries, k=K, num_threads=threads))
        theirs_qps_cpu = nq / theirs[1][2]
        print(f"  recall@10: zuziz {ours_recall:.4f} (ef 50), hnswlib {theirs_recall:.4f} "
              f"(ef {ef})")
        print(f"  one thread, CPU time: zuziz {ours_qps_cpu:.0f} qps, hnswlib "
              f"{theirs_qps_cpu:.0f} qps; two threads, wall: zuziz {nq / ours[2][0]:.0f} qps, "
              f"hnswlib {nq / theirs[2][0]:.0f} qps")
        vs_hnswlib = ours_qps_cpu / theirs_qps_cpu

        subset = np.sort(rare)
        sub_truth = np.argsort(-(q_unit @ unit[subset].T), axis=1)[:, :K]
        filtered = zuziz.QueryOptions()
        filtered.asset_filter = "XAUUSD"
        filtered.exhaustive_filter = True
        (wall, _, _), rows = best_of(1, lambda: db.query_vectors(queries, filtered, num_threads=2))
        found = [[r.id for r in row] for row in rows]
        filtered_recall = recall(found, subset[sub_truth] + 1)
        filtered.exhaustive_filter = False
        plain = [[r.id for r in row] for row in db.query_vectors(queries, filtered)]
        print(f"  0.5 % filter: exhaustive recall@10 {filtered_recall:.4f} ({nq / wall:.0f} qps, "
              f"2 threads); without exhaustive_filter {recall(plain, subset[sub_truth] + 1):.4f}")
        db = None
    print(f"  {load()}")
    print(f"batch: query_speedup={query_speedup:.2f} vs_hnswlib={vs_hnswlib:.2f} "
          f"build_speedup={build_speedup:.2f} filtered_recall_0.5pct={filtered_recall:.3f}")


if __name__ == "__main__":
    main()
