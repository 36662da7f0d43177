"""How the int8 database and hnswlib grow with the number of vectors.

usage: scale.py run DIM N [--threads 1,2]   key=value lines, appended by run.sh
       scale.py reopen SIDE PATH DIM N      (run by `run`, a fresh process)
       scale.py summary LOG                 growth per doubling, last line

The vectors: 1 000 centres drawn from N(0, 1) per coordinate, each point a
centre plus N(0, 0.35^2) noise, cosine (the shape of `cos128` in wheels.py,
with ten times the centres so that a million points are not 100 tight
groups); 1 000 queries from the same mixture; exact neighbours by NumPy. Sets
are cached under build/bench/scale_sets as .npy files.

Per size, each side (the database with int8 codes, diverse selection; the
PyPI hnswlib; both M 16, ef_construction 200) builds the set from scratch on
each thread count (process CPU and wall time), and the build on the first
count answers the queries in one batch call on one thread over an ef sweep
(best of two passes, process CPU time): queries per CPU second at recall@10
0.95. Then a fresh process opens what each side saved (the database's
directory, hnswlib's save_index file): the open's wall and CPU time, then
its resident growth per vector after 1 000 single queries, all pages and
anonymous pages alone.
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "bench" / "ann"))
from summary import qps_at  # noqa: E402

CACHE = ROOT / "build" / "bench" / "scale_sets"
M, EF_CONSTRUCTION, K, NQ = 16, 200, 10, 1000
EFS = (10, 16, 25, 40, 60, 100, 150, 200, 300)
CENTRES, SPREAD = 1000, 0.35


def make(n, dim, seed):
    centres = np.random.default_rng(7).standard_normal((CENTRES, dim)).astype(np.float32)
    rng = np.random.default_rng(seed)
    out = np.empty((n, dim), dtype=np.float32)
    for i in range(0, n, 100_000):
        m = min(100_000, n - i)
        out[i:i + m] = centres[rng.integers(0, CENTRES, m)] + SPREAD * rng.standard_normal(
            (m, dim), dtype=np.float32)
    return out


def unit(x):
    return x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)


def load(dim, n):
    """(base, queries, truth), made once and cached."""
    CACHE.mkdir(parents=True, exist_ok=True)
    base_p, q_p, t_p = (CACHE / f"{kind}_{dim}_{n}.npy" for kind in ("base", "queries", "truth"))
    if not t_p.exists():
        base, queries = make(n, dim, 1), make(NQ, dim, 2)
        q = unit(queries)
        best_d = np.full((NQ, K), np.inf, dtype=np.float32)
        best_i = np.zeros((NQ, K), dtype=np.int64)
        for i in range(0, n, 50_000):
            d = -(q @ unit(base[i:i + 50_000]).T)
            part = np.argpartition(d, K, axis=1)[:, :K]
            cd = np.concatenate([best_d, np.take_along_axis(d, part, 1)], axis=1)
            ci = np.concatenate([best_i, part + i], axis=1)
            order = np.argsort(cd, axis=1)[:, :K]
            best_d, best_i = np.take_along_axis(cd, order, 1), np.take_along_axis(ci, order, 1)
        np.save(base_p, base)
        np.save(q_p, queries)
        np.save(t_p, best_i)
    return np.load(base_p, mmap_mode="r"), np.load(q_p), np.load(t_p)


def recall(found, truth):
    return sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth)) / truth.size


class Ours:
    def __init__(self, path, dim, n):
        import zuziz

        self.zuziz = zuziz
        c = zuziz.DatabaseConfig()
        c.path = str(path)
        c.dimension = dim
        c.metric = zuziz.DistanceMetric.Cosine
        c.hnsw_m = M
        c.hnsw_ef_construction = EF_CONSTRUCTION
        c.hnsw_quantization = "int8"
        c.max_elements = max(n, 1000)
        self.db = zuziz.VectorDatabase(c)
        self.db.init()

    def add(self, base, threads):
        for i in range(0, len(base), 200_000):
            part = np.ascontiguousarray(base[i:i + 200_000])
            self.db.add_vectors(part, [self.zuziz.Metadata() for _ in range(len(part))],
                                num_threads=threads)

    def set_ef(self, ef, probe):
        o = self.zuziz.QueryOptions()
        o.ef_search = ef
        self.db.query_vectors(probe[:1], o, num_threads=1)

    def query(self, queries):
        return self.db.knn_query(queries, k=K, num_threads=1)[0].astype(np.int64) - 1

    def save(self, path):
        self.db.close()


class Hnswlib:
    def __init__(self, path, dim, n):
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=dim)
        self.index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)

    def add(self, base, threads):
        for i in range(0, len(base), 200_000):
            part = np.ascontiguousarray(base[i:i + 200_000])
            self.index.add_items(part, np.arange(i, i + len(part)), num_threads=threads)

    def set_ef(self, ef, probe):
        self.index.set_ef(ef)

    def query(self, queries):
        return self.index.knn_query(queries, k=K, num_threads=1)[0].astype(np.int64)

    def save(self, path):
        self.index.save_index(str(path))


def run(dim, n, thread_counts):
    base, queries, truth = load(dim, n)
    print(f"== dim={dim} n={n} load={os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory(prefix="bench-scale-", dir=ROOT / "build" / "bench") as tmp:
        tmp = pathlib.Path(tmp)
        for side, cls in (("int8", Ours), ("hnswlib", Hnswlib)):
            kept = None
            for threads in thread_counts:
                path = tmp / f"{side}_{threads}"
                index = cls(path, dim, n)
                w, c = time.perf_counter(), time.process_time()
                index.add(base, threads)
                print(f"build side={side} threads={threads} wall_s={time.perf_counter() - w:.2f}"
                      f" cpu_s={time.process_time() - c:.2f} load={os.getloadavg()[0]:.1f}", flush=True)
                if kept is None:
                    kept = (index, path)
                else:
                    del index
            index, path = kept
            curve = []
            for ef in EFS:
                index.set_ef(ef, queries)
                best = 1e30
                for _ in range(2):
                    c = time.process_time()
                    found = index.query(queries)
                    best = min(best, time.process_time() - c)
                r = recall(found, truth)
                curve.append((ef, {side: NQ / best}, {side: r}))
                print(f"query side={side} ef={ef} qps_cpu={NQ / best:.1f} recall={r:.4f}", flush=True)
                if r >= 0.97:
                    break
            q95 = qps_at(curve, side, 0.95)
            print(f"r95 side={side} qps_cpu={q95 or float('nan'):.1f}", flush=True)
            stored = path if side == "int8" else tmp / "hnswlib.bin"
            index.save(stored)
            del index, kept
            out = subprocess.run([sys.executable, __file__, "reopen", side, str(stored), str(dim), str(n)],
                                 check=True, capture_output=True, text=True).stdout
            print(out, end="", flush=True)
            if side == "int8":
                size = sum(f.stat().st_size for f in pathlib.Path(stored).iterdir() if f.is_file())
            else:
                size = pathlib.Path(stored).stat().st_size
            print(f"disk side={side} bytes_per_vector={size / n:.1f}", flush=True)


def status():
    with open("/proc/self/status") as f:
        d = dict(line.split(":", 1) for line in f)
    return int(d["VmRSS"].split()[0]) * 1024, int(d["RssAnon"].split()[0]) * 1024


def reopen(side, path, dim, n):
    _, queries, _ = load(dim, n)
    import hnswlib
    import zuziz

    qs = [np.ascontiguousarray(q) for q in queries]
    before = status()
    w, c = time.perf_counter(), time.process_time()
    if side == "int8":
        db = zuziz.open_database(path)
        took = (time.perf_counter() - w, time.process_time() - c)
        o = zuziz.QueryOptions()
        o.k = K
        for q in qs:
            db.query_vector(q, o)
    else:
        index = hnswlib.Index(space="cosine", dim=dim)
        index.load_index(path, max_elements=n)
        took = (time.perf_counter() - w, time.process_time() - c)
        index.set_ef(10)
        for q in qs:
            index.knn_query(q[None, :], k=K, num_threads=1)
    after = status()
    print(f"reopen side={side} wall_s={took[0]:.3f} cpu_s={took[1]:.3f}"
          f" rss_per_vector={(after[0] - before[0]) / n:.1f} anon_per_vector={(after[1] - before[1]) / n:.1f}",
          flush=True)


def summary(log):
    rows = {}
    key = None
    for line in open(log):
        m = re.match(r"== dim=(\d+) n=(\d+)", line)
        if m:
            key = (int(m.group(1)), int(m.group(2)))
            rows[key] = {}
            continue
        kv = dict(re.findall(r"(\w+)=([^\s]+)", line))
        if not kv or key is None:
            continue
        r = rows[key]
        side = kv.get("side")
        if line.startswith("build "):
            r[(side, "build_cpu", kv["threads"])] = float(kv["cpu_s"])
            r[(side, "build_wall", kv["threads"])] = float(kv["wall_s"])
        elif line.startswith("r95 "):
            r[(side, "qps95")] = float(kv["qps_cpu"])
        elif line.startswith("reopen "):
            r[(side, "reopen_cpu")] = float(kv["cpu_s"])
            r[(side, "reopen_wall")] = float(kv["wall_s"])
            r[(side, "rss")] = float(kv["rss_per_vector"])
            r[(side, "anon")] = float(kv["anon_per_vector"])
        elif line.startswith("disk "):
            r[(side, "disk")] = float(kv["bytes_per_vector"])
    metrics = [("build_cpu", "1"), ("build_wall", "1"), ("build_cpu", "2"), ("build_wall", "2"),
               ("qps95",), ("reopen_cpu",), ("reopen_wall",), ("rss",), ("anon",), ("disk",)]
    print("dim n side " + " ".join("_".join(m) for m in metrics))
    for (dim, n), r in sorted(rows.items()):
        for side in ("int8", "hnswlib"):
            print(f"{dim} {n} {side} " + " ".join(
                f"{r[(side,) + m]:.4g}" if (side,) + m in r else "-" for m in metrics))
    # Growth per doubling: (value at the largest size / value at the
    # smallest) ^ (1 / doublings between them), per dimension and side.
    laws = {}
    for dim in sorted({d for d, _ in rows}):
        sizes = sorted(n for d, n in rows if d == dim)
        if len(sizes) < 2:
            continue
        lo, hi = rows[(dim, sizes[0])], rows[(dim, sizes[-1])]
        doublings = np.log2(sizes[-1] / sizes[0])
        for side in ("int8", "hnswlib"):
            for m in metrics:
                k = (side,) + m
                if k in lo and k in hi and lo[k] > 0 and hi[k] > 0:
                    g = (hi[k] / lo[k]) ** (1 / doublings)
                    laws[(dim, side, "_".join(m))] = g
                    print(f"growth per doubling dim={dim} {side} {'_'.join(m)}: x{g:.3f}"
                          f" ({sizes[0]} -> {sizes[-1]})")
    ratios = []
    for (dim, n), r in sorted(rows.items()):
        if ("int8", "qps95") in r and ("hnswlib", "qps95") in r:
            ratios.append(f"qps95_{dim}_{n}={r[('int8', 'qps95')] / r[('hnswlib', 'qps95')]:.2f}")
        if ("int8", "anon") in r and ("hnswlib", "rss") in r:
            ratios.append(f"mem_{dim}_{n}={r[('int8', 'rss')] / r[('hnswlib', 'rss')]:.2f}")
            ratios.append(f"anon_{dim}_{n}={r[('int8', 'anon')] / r[('hnswlib', 'rss')]:.2f}")
    print("scale: " + " ".join(ratios))


def main():
    args = sys.argv[1:]
    if args[:1] == ["run"] and len(args) >= 3:
        threads = [1, 2]
        if "--threads" in args:
            threads = [int(t) for t in args[args.index("--threads") + 1].split(",")]
        run(int(args[1]), int(args[2]), threads)
    elif args[:1] == ["reopen"] and len(args) == 5:
        reopen(args[1], args[2], int(args[3]), int(args[4]))
    elif args[:1] == ["summary"] and len(args) == 2:
        summary(args[1])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
