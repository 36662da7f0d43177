"""Two threads: the int8 database against the wheels' own threaded calls.

usage: threads.py [--quick] [--threads N] [SET ...]   (default: sep128 minilm384)

Per set, each side builds on N threads (default 2) and answers the 1 000
queries in one call on N threads: the database's `add_vectors` and
`knn_query` with `num_threads=N`, hnswlib's `add_items` and `knn_query` with
`num_threads=N`, faiss's `IndexHNSWFlat` with `omp_set_num_threads(N)`.
ef_search is swept as in wheels.py; each point is the best of three passes in
turns, timed in wall time (what threads buy) and in process CPU time. Queries
per second at recall@10 0.95 and 0.99 are read off each curve as in
summary.py. The machine is shared: the load average is printed before and
after each set, and the wall figures hold only as far as the two cores were
ours; the CPU figures show the work.

Last line: `threads: vs_hnswlib_r95=… vs_faiss_r95=… build_wall_hnswlib=…
build_wall_faiss=…` (geometric means over the sets: int8 over the peer in
wall-clock queries per second at recall 0.95, and the peer's build wall time
over ours).
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wheels  # noqa: E402
from summary import gm, qps_at  # noqa: E402

SIDES = ("int8", "hnswlib", "faiss")


class Ours(wheels.Ours):
    def __init__(self, path, dim, metric, threads):
        super().__init__(path, dim, metric, "int8")
        self.threads = threads

    def add(self, base):
        self.db.add_vectors(base, [self.zuziz.Metadata() for _ in range(len(base))],
                            num_threads=self.threads)

    def query(self, queries):
        ids, _ = self.db.knn_query(queries, k=wheels.K, num_threads=self.threads)
        return ids.astype(np.int64) - 1


class Hnswlib(wheels.Hnswlib):
    def __init__(self, dim, metric, n, threads):
        super().__init__(dim, metric, n)
        self.threads = threads
        self.index.set_num_threads(threads)

    def add(self, base):
        self.index.add_items(base, np.arange(len(base)), num_threads=self.threads)

    def query(self, queries):
        labels, _ = self.index.knn_query(queries, k=wheels.K, num_threads=self.threads)
        return labels.astype(np.int64)


class Faiss(wheels.Faiss):
    def __init__(self, dim, metric, threads):
        super().__init__(dim, metric)
        self.faiss.omp_set_num_threads(threads)


def timed(fn):
    w, c = time.perf_counter(), time.process_time()
    value = fn()
    return time.perf_counter() - w, time.process_time() - c, value


def run(name, quick, threads, tmp):
    base, queries, metric = wheels.load_set(name, quick)
    n, dim = base.shape
    truth = wheels.true_neighbours(base, queries, metric)
    print(f"== threads={threads} set={name} n={n} dim={dim} load={os.getloadavg()[0]:.1f}", flush=True)
    sides = {"int8": Ours(os.path.join(tmp, name), dim, metric, threads),
             "hnswlib": Hnswlib(dim, metric, n, threads),
             "faiss": Faiss(dim, metric, threads)}
    inputs = {s: base for s in SIDES}
    inputs["faiss"] = sides["faiss"].prepare(base)
    qs = {s: queries for s in SIDES}
    qs["faiss"] = sides["faiss"].prepare(queries)
    build = {s: timed(lambda s=s: sides[s].add(inputs[s]))[:2] for s in SIDES}
    print("build " + " ".join(f"{s}_wall={build[s][0]:.3f} {s}_cpu={build[s][1]:.3f}" for s in SIDES),
          flush=True)
    curves = {"wall": [], "cpu": []}
    for ef in wheels.EFS:
        best = {s: [1e30, 1e30] for s in SIDES}
        hits = {}
        for s in SIDES:
            sides[s].set_ef(ef, qs[s])
        for _ in range(3):
            for s in SIDES:
                wall, cpu, found = timed(lambda s=s: sides[s].query(qs[s]))
                best[s] = [min(best[s][0], wall), min(best[s][1], cpu)]
                hits[s] = wheels.recall(found, truth)
        nq = len(queries)
        print(f"ef={ef} wall_qps " + " ".join(f"{s}={nq / best[s][0]:.1f}" for s in SIDES)
              + " cpu_qps " + " ".join(f"{s}={nq / best[s][1]:.1f}" for s in SIDES)
              + " recall " + " ".join(f"{s}={hits[s]:.4f}" for s in SIDES), flush=True)
        for i, kind in enumerate(("wall", "cpu")):
            curves[kind].append((ef, {s: nq / best[s][i] for s in SIDES}, dict(hits)))
    if "int8" in sides:
        sides["int8"].db.close()
    print(f"load after: {os.getloadavg()[0]:.1f}", flush=True)
    return build, curves


def main():
    import tempfile

    args = sys.argv[1:]
    quick = "--quick" in args
    threads = 2
    if "--threads" in args:
        threads = int(args[args.index("--threads") + 1])
        del args[args.index("--threads"):args.index("--threads") + 2]
    names = [a for a in args if a != "--quick"] or ["sep128", "minilm384"]
    ratios = {p: [] for p in ("hnswlib", "faiss")}
    builds = {p: [] for p in ("hnswlib", "faiss")}
    os.makedirs(wheels.ROOT / "build" / "bench", exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-threads-", dir=wheels.ROOT / "build" / "bench") as tmp:
        for name in names:
            build, curves = run(name, quick, threads, tmp)
            for target in (0.95, 0.99):
                for kind in ("wall", "cpu"):
                    q = {s: qps_at(curves[kind], s, target) for s in SIDES}
                    print(f"{name} {threads} threads, {kind} q/s at recall {target}: " + ", ".join(
                        f"{s} {q[s]:.0f}" if q[s] else f"{s} not reached" for s in SIDES)
                        + "; int8 over " + ", ".join(
                        f"{p} {wheels.fmt(q['int8'] / q[p] if q['int8'] and q[p] else None)}"
                        for p in ("hnswlib", "faiss")))
                    if target == 0.95 and kind == "wall":
                        for p in ratios:
                            ratios[p].append(q["int8"] / q[p] if q["int8"] and q[p] else None)
            for p in builds:
                builds[p].append(build[p][0] / build["int8"][0])
    print("threads: " + " ".join(f"vs_{p}_r95={wheels.fmt(gm(ratios[p]))}" for p in ratios)
          + " " + " ".join(f"build_wall_{p}={wheels.fmt(gm(builds[p]))}" for p in builds)
          + f" threads={threads}")


if __name__ == "__main__":
    main()
