"""zuziz against the wheels users install (hnswlib and faiss-cpu from PyPI),
all from Python in one process, one thread, M 16, ef_construction 200.

usage: wheels.py run SET [--quick]      key=value lines for summary.py
       wheels.py mem SIDE PATH SET [--quick]
                                        resident growth after a cold reopen
                                        and 1 000 queries (run by `run`)
       wheels.py budget PATH SET LIMIT LABEL READS TRUTH_NPY [--quick]
                                        the int8 database at PATH opened cold
                                        in a cgroup of LIMIT bytes, vector
                                        reads READS, swept (run by `run`)
       wheels.py summary RESULTS_TXT PLOT_PNG

Every side answers the same batch of queries in one call (zuziz
`knn_query`, hnswlib `knn_query`, faiss `search`), so the Python call cost is
the same on every side, and is timed in process CPU time (the machine is
shared). Our side is a database built with `add_vectors` on one thread with
the diverse neighbour selection, with and without int8 codes.

Sets (cached under build/bench/ann_sets):
  sep128  separated clusters (spread 0.1), 128-d, L2, 50 000
  sep512  separated clusters (spread 0.1), 512-d, L2, 20 000
  text384 LSA of prose, 384-d, cosine, 30 000 (see text_passages)
  cos128  clustered (spread 0.35), 128-d, cosine, 100 000
  minilm384 MiniLM vectors of the same prose (zuziz.encoders.MiniLM), 384-d,
          cosine, 12 000 (embedded once, about 13 000 passages, and cached)
The query set is 1 000 vectors from the same source (held-out passages for
text384). Cosine is the inner product of unit vectors for faiss (the queries
are normalised outside the timed call, which favours faiss slightly); hnswlib
and zuziz normalise inside their calls.
"""

import ast
import math
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tempfile
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "common"))
import memory_limit  # noqa: E402
CACHE = ROOT / "build" / "bench" / "ann_sets"
M, EF_CONSTRUCTION, K = 16, 200, 10
EFS = (10, 16, 25, 40, 60, 100, 150, 200, 300, 400)
SETS = {  # name: (dimension, metric, n, quick n, spread)
    "sep128": (128, "l2", 50_000, 5_000, 0.1),
    "sep512": (512, "l2", 20_000, 2_000, 0.1),
    "text384": (384, "cosine", 30_000, 5_000, None),
    "cos128": (128, "cosine", 100_000, 5_000, 0.35),
    "minilm384": (384, "cosine", 12_000, 2_000, None),
}
NQ = 1000
# The memory budgets of the query phase, as shares of hnswlib's footprint
# (its resident growth after loading its index and answering 1 000 queries).
BUDGETS = (0.5, 0.3)
SIDES = ("zuziz", "int8", "hnswlib", "faiss")
PEERS = ("hnswlib", "faiss")


def mixture(n, dim, seed, spread):
    """100 centres drawn from N(0, 1) per coordinate; points are a centre plus
    N(0, spread^2) noise."""
    centres = np.random.default_rng(7).standard_normal((100, dim)).astype(np.float32)
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, 100, n)
    return (centres[pick] + spread * rng.standard_normal((n, dim))).astype(np.float32)


def text_passages():
    """Prose of the installed Python: the help() topics, every docstring and
    every comment of the standard library's sources, cut into windows of 48
    words that start every 24 words (about 31 000 passages)."""
    from pydoc_data.topics import topics

    texts = [topics[k] for k in sorted(topics)]
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.rglob("*.py")):
        if "site-packages" in path.relative_to(root).parts:
            continue
        try:
            source = path.read_text(encoding="utf-8")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # old escapes in some sources
                tree = ast.parse(source)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc:
                    texts.append(doc)
        comments = [s.strip()[1:] for s in source.splitlines()
                    if s.strip().startswith("#") and not s.strip().startswith("#!")]
        if comments:
            texts.append(" ".join(comments))
    words = " ".join(texts).split()
    return [" ".join(words[i:i + 48]) for i in range(0, len(words) - 48, 24)]


def lsa(passages, dim, seed=3):
    """TF-IDF (log term frequency, smoothed idf, unit rows) of the passages,
    reduced to dim dimensions by a randomised SVD (NumPy and scipy.sparse)."""
    import scipy.sparse as sp

    vocab, rows, cols, vals = {}, [], [], []
    for r, p in enumerate(passages):
        counts = {}
        for w in re.findall(r"[a-z][a-z0-9_]+", p.lower()):
            counts[w] = counts.get(w, 0) + 1
        for w, c in counts.items():
            rows.append(r)
            cols.append(vocab.setdefault(w, len(vocab)))
            vals.append(1.0 + math.log(c))
    x = sp.csr_matrix((vals, (rows, cols)), shape=(len(passages), len(vocab)), dtype=np.float64)
    df = np.bincount(x.indices, minlength=x.shape[1])
    x = x @ sp.diags(np.log((1 + x.shape[0]) / (1 + df)) + 1.0)
    norms = np.sqrt(np.asarray(x.multiply(x).sum(axis=1))).ravel()
    x = sp.diags(1.0 / np.maximum(norms, 1e-12)) @ x
    rng = np.random.default_rng(seed)
    y = x @ rng.standard_normal((x.shape[1], dim + 16))
    for _ in range(2):  # power iterations
        y, _ = np.linalg.qr(y)
        y = x @ (x.T @ y)
    q, _ = np.linalg.qr(y)
    _, _, vt = np.linalg.svd(np.asarray(q.T @ x), full_matrices=False)
    return np.asarray(x @ vt[:dim].T, dtype=np.float32)


def load_set(name, quick):
    """(base, queries, metric) of a set, from the cache or made and cached."""
    dim, metric, n_full, n_quick, spread = SETS[name]
    n = n_quick if quick else n_full
    path = CACHE / f"{name}_{n}.npz"
    if path.exists():
        f = np.load(path)
        return f["base"], f["queries"], metric
    if spread is not None:
        base, queries = mixture(n, dim, 1, spread), mixture(NQ, dim, 2, spread)
    elif name == "minilm384":
        vectors = minilm_vectors(n_full + NQ)
        order = np.random.default_rng(5).permutation(len(vectors))
        queries, base = vectors[order[:NQ]], vectors[order[NQ:NQ + n]]
    else:
        lsa_path = CACHE / "text384_lsa.npy"
        if not lsa_path.exists():
            CACHE.mkdir(parents=True, exist_ok=True)
            np.save(lsa_path, lsa(text_passages(), dim))
        vectors = np.load(lsa_path)
        order = np.random.default_rng(5).permutation(len(vectors))
        if len(vectors) < n + NQ:
            raise SystemExit(f"text384: only {len(vectors)} passages for {n} + {NQ}")
        queries, base = vectors[order[:NQ]], vectors[order[NQ:NQ + n]]
    CACHE.mkdir(parents=True, exist_ok=True)
    np.savez(path, base=base, queries=queries)
    return base, queries, metric


def minilm_vectors(count):
    """MiniLM vectors of `count` passages of text_passages(), taken evenly
    over the corpus, cached."""
    path = CACHE / f"minilm384_{count}.npy"
    if not path.exists():
        from zuziz.encoders import MiniLM

        passages = text_passages()
        step = len(passages) / count
        chosen = [passages[int(i * step)] for i in range(count)]
        CACHE.mkdir(parents=True, exist_ok=True)
        np.save(path, np.asarray(MiniLM(threads=1)(chosen), dtype=np.float32))
    return np.load(path)


def unit(x):
    return (x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)).astype(np.float32)


def true_neighbours(base, queries, metric):
    out = np.empty((len(queries), K), dtype=np.int64)
    b = unit(base) if metric == "cosine" else base
    q = unit(queries) if metric == "cosine" else queries
    bn = (b * b).sum(axis=1)
    for i in range(0, len(q), 200):
        d = bn[None, :] - 2.0 * (q[i:i + 200] @ b.T) if metric == "l2" else -(q[i:i + 200] @ b.T)
        part = np.argpartition(d, K, axis=1)[:, :K]
        out[i:i + 200] = np.take_along_axis(part, np.argsort(np.take_along_axis(d, part, 1), 1), 1)
    return out


class Ours:
    """A zuziz database (ids 1..n), diverse neighbours, with or without int8."""

    def __init__(self, path, dim, metric, quantization):
        import zuziz

        self.zuziz = zuziz
        config = zuziz.DatabaseConfig()
        config.path = str(path)
        config.dimension = dim
        config.metric = zuziz.DistanceMetric.Cosine if metric == "cosine" else zuziz.DistanceMetric.L2
        config.hnsw_m = M
        config.hnsw_ef_construction = EF_CONSTRUCTION
        config.hnsw_diverse_neighbors = True
        config.hnsw_quantization = quantization
        self.db = zuziz.VectorDatabase(config)
        self.db.init()

    def add(self, base):
        records = [self.zuziz.Metadata() for _ in range(len(base))]
        self.db.add_vectors(base, records, num_threads=1)

    def set_ef(self, ef, probe):
        options = self.zuziz.QueryOptions()
        options.ef_search = ef
        self.db.query_vectors(probe[:1], options, num_threads=1)  # knn_query keeps this ef

    def query(self, queries):
        ids, _ = self.db.knn_query(queries, k=K, num_threads=1)
        return ids.astype(np.int64) - 1


class Hnswlib:
    def __init__(self, dim, metric, n):
        import hnswlib

        self.index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        self.index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
        self.index.set_num_threads(1)

    def add(self, base):
        self.index.add_items(base, np.arange(len(base)), num_threads=1)

    def set_ef(self, ef, probe):
        self.index.set_ef(ef)

    def query(self, queries):
        labels, _ = self.index.knn_query(queries, k=K, num_threads=1)
        return labels.astype(np.int64)


class Faiss:
    def __init__(self, dim, metric):
        import faiss

        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.cosine = metric == "cosine"
        kind = faiss.METRIC_INNER_PRODUCT if self.cosine else faiss.METRIC_L2
        self.index = faiss.IndexHNSWFlat(dim, M, kind)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION

    def prepare(self, x):
        return unit(x) if self.cosine else np.ascontiguousarray(x, dtype=np.float32)

    def add(self, base):
        self.index.add(base)

    def set_ef(self, ef, probe):
        self.index.hnsw.efSearch = ef

    def query(self, queries):
        _, labels = self.index.search(queries, K)
        return labels.astype(np.int64)


def cpu(fn):
    t0 = time.process_time()
    value = fn()
    return time.process_time() - t0, value


def recall(found, truth):
    return sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth)) / truth.size


def run(name, quick):
    base, queries, metric = load_set(name, quick)
    n, dim = base.shape
    truth = true_neighbours(base, queries, metric)
    print(f"== set={name} n={n} queries={len(queries)} dim={dim} metric={metric}", flush=True)
    with tempfile.TemporaryDirectory(prefix="bench-ann-", dir=ROOT / "build" / "bench") as tmp:
        sides = {"zuziz": Ours(pathlib.Path(tmp) / "float", dim, metric, "none"),
                 "int8": Ours(pathlib.Path(tmp) / "int8", dim, metric, "int8"),
                 "hnswlib": Hnswlib(dim, metric, n),
                 "faiss": Faiss(dim, metric)}
        inputs = {s: base for s in sides}
        inputs["faiss"] = sides["faiss"].prepare(base)
        qs = {s: queries for s in sides}
        qs["faiss"] = sides["faiss"].prepare(queries)
        build = {s: cpu(lambda s=s: sides[s].add(inputs[s]))[0] for s in SIDES}
        print("build_s " + " ".join(f"{s}={build[s]:.3f}" for s in SIDES), flush=True)
        for ef in EFS:
            best = {s: 1e30 for s in SIDES}
            hits = {}
            for s in SIDES:
                sides[s].set_ef(ef, qs[s])
            # Three passes in turns, keeping each side's fastest: a burst of
            # other work on the shared machine should not land on one side.
            for _ in range(3):
                for s in SIDES:
                    took, found = cpu(lambda s=s: sides[s].query(qs[s]))
                    best[s] = min(best[s], took)
                    hits[s] = recall(found, truth)
            print(f"ef={ef} qps " + " ".join(f"{s}={len(queries) / best[s]:.1f}" for s in SIDES)
                  + " recall " + " ".join(f"{s}={hits[s]:.4f}" for s in SIDES), flush=True)
        # Memory: what the int8 database and hnswlib saved, each opened cold
        # in a fresh process and queried 1 000 times.
        sides["int8"].db.close()
        sides["hnswlib"].index.save_index(str(pathlib.Path(tmp) / "hnswlib.bin"))
        sides.clear()
        footprint = {}
        for side, stored in (("int8", "int8"), ("hnswlib", "hnswlib.bin")):
            out = subprocess.run([sys.executable, __file__, "mem", side, str(pathlib.Path(tmp) / stored),
                                  name] + (["--quick"] if quick else []),
                                 check=True, capture_output=True, text=True).stdout
            print(out, end="", flush=True)
            footprint[side] = float(re.search(r"reopened=([-\d.]+)", out).group(1)) * n
        # The query phase again under a memory limit: a share of hnswlib's
        # footprint for the whole database (links and codes in memory, the
        # float rows read from vectors.bin as the limit lets them stay).
        truth_path = pathlib.Path(tmp) / "truth.npy"
        np.save(truth_path, truth)
        why = memory_limit.available()
        if why is not None:
            print(f"budget none reason={why.replace(' ', '_')}", flush=True)
            return
        for share in BUDGETS:
            for reads in ("random", "mapped"):
                label = f"{share}{reads[0]}"
                limit = int(share * footprint["hnswlib"])
                done = subprocess.run([sys.executable, __file__, "budget", str(pathlib.Path(tmp) / "int8"),
                                       name, str(limit), label, reads, str(truth_path)]
                                      + (["--quick"] if quick else []), capture_output=True, text=True)
                print(done.stdout, end="", flush=True)
                if done.returncode != 0:
                    # Killed by the kernel's OOM killer when the part that
                    # cannot be evicted (links, codes, ids) exceeds the limit.
                    print(f"budget {label} limit={limit} failed=rc{done.returncode}", flush=True)


def rss():
    """Resident bytes: (all, anonymous, malloc in use, malloc free). File
    pages of a mapping that a search reads (vectors.bin under int8) count in
    the first but are page cache the kernel can drop; the second is what the
    process holds itself. The last two are glibc's mallinfo2: bytes handed
    out (heap and mmapped blocks) and bytes free inside the heap, which stay
    resident once touched (fragmentation, an untrimmed top)."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    with open("/proc/self/statm") as f:
        total = int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")
    with open("/proc/self/status") as f:
        anon = next(int(line.split()[1]) * 1024 for line in f if line.startswith("RssAnon:"))
    return total, anon, info.uordblks + info.hblkhd, info.fordblks


def mem(side, stored, name, quick):
    """Resident growth of a fresh process that opens what SIDE saved at
    stored and answers 1 000 queries one at a time; bytes per vector."""
    _, queries, metric = load_set(name, quick)
    n, dim = SETS[name][3 if quick else 2], SETS[name][0]
    import hnswlib  # noqa: F401  (both loaded before the baseline)

    import zuziz

    queries = [np.ascontiguousarray(q[None, :]) for q in queries]
    before = rss()
    if side in ("zuziz", "int8"):
        db = zuziz.open_database(stored)
        options = zuziz.QueryOptions()
        options.k = K
        for q in queries:
            db.query_vector(q[0], options)
    else:
        index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        index.load_index(stored, max_elements=n)
        index.set_ef(10)
        for q in queries:
            index.knn_query(q, k=K, num_threads=1)
    after = rss()
    print(f"mem {side} reopened={(after[0] - before[0]) / n:.1f} anon={(after[1] - before[1]) / n:.1f}"
          f" heap={(after[2] - before[2]) / n:.1f} heap_free={(after[3] - before[3]) / n:.1f}", flush=True)


def budget(stored, name, limit, label, reads, truth_path, quick):
    """The int8 database at stored, opened with DatabaseConfig.vector_reads =
    reads, answers the queries over the ef sweep (best of three passes,
    process CPU and wall time, until recall passes 0.97) inside a cgroup
    that holds it to `limit` bytes.

    The open reads every float row of index.hnsw into the index before the
    index lets them go for vectors.bin, so its peak is above what the
    database holds afterwards; the open therefore runs outside the cgroup and
    its peak is printed. What the database then holds as anonymous memory
    (links, codes, ids: A) is charged outside the cgroup, so the cgroup's
    limit is `limit` - A: the budget counts A plus every page the queries
    read in or allocate."""
    _, queries, metric = load_set(name, quick)
    truth = np.load(truth_path)
    dim = SETS[name][0]
    import zuziz

    directory = pathlib.Path(stored)
    before = status_kb()
    w0, c0 = time.perf_counter(), time.process_time()
    config = zuziz.DatabaseConfig()
    config.path = str(directory)
    config.dimension = dim
    config.metric = zuziz.DistanceMetric.Cosine if metric == "cosine" else zuziz.DistanceMetric.L2
    config.vector_reads = reads
    db = zuziz.VectorDatabase(config)
    db.init()
    open_wall, open_cpu = time.perf_counter() - w0, time.process_time() - c0
    after = status_kb()
    held = (after["RssAnon"] - before["RssAnon"]) * 1024
    open_peak = (after["VmHWM"] - before["VmRSS"]) * 1024
    memory_limit.drop_cache([directory / "vectors.bin", directory / "index.hnsw"])
    print(f"budget {label} limit={limit} reads={reads} open_wall_s={open_wall:.3f}"
          f" open_cpu_s={open_cpu:.3f} open_peak={open_peak} held_anon={held}", flush=True)
    if limit - held <= 0:
        print(f"budget {label} failed=held_anon_over_limit", flush=True)
        return
    memory_limit.enter(limit - held)
    options = zuziz.QueryOptions()
    for ef in EFS:
        options.ef_search = ef
        db.query_vectors(queries[:1], options, num_threads=1)
        best_cpu = best_wall = 1e30
        faults = reads_bytes = 0
        for _ in range(3):
            f0, r0 = io_counts()
            w, c = time.perf_counter(), time.process_time()
            ids, _ = db.knn_query(queries, k=K, num_threads=1)
            best_cpu = min(best_cpu, time.process_time() - c)
            best_wall = min(best_wall, time.perf_counter() - w)
            f1, r1 = io_counts()
            faults, reads_bytes = faults + f1 - f0, reads_bytes + r1 - r0
        hit = recall(ids.astype(np.int64) - 1, truth)
        # Major faults and bytes read from the disk per query (three passes):
        # the wall time a quiet machine would add to the CPU time.
        print(f"budget {label} ef={ef} qps_cpu={len(queries) / best_cpu:.1f}"
              f" qps_wall={len(queries) / best_wall:.1f} recall={hit:.4f}"
              f" majflt_per_q={faults / (3 * len(queries)):.3f}"
              f" read_kb_per_q={reads_bytes / (3 * len(queries)) / 1024:.2f}", flush=True)
        if hit >= 0.97:
            break
    st = memory_limit.stats()
    print(f"budget {label} peak={st['peak']} usage={st['usage']} limit_hits={st['limit_hits']}", flush=True)


def status_kb():
    """Fields of /proc/self/status in KiB (VmRSS, VmHWM, RssAnon, ...)."""
    with open("/proc/self/status") as f:
        return {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in f) if v.strip().endswith("kB")}


def io_counts():
    """(major page faults, bytes read from storage) of this process so far."""
    with open("/proc/self/stat") as f:
        majflt = int(f.read().rsplit(")", 1)[1].split()[9])
    with open("/proc/self/io") as f:
        read_bytes = next(int(line.split()[1]) for line in f if line.startswith("read_bytes:"))
    return majflt, read_bytes


def summary(results, plot_path):
    sys.path.insert(0, str(HERE))
    from summary import gm, qps_at

    sets, cur = [], None
    for line in open(results):
        if line.startswith("=="):
            cur = {"name": re.search(r"set=(\S+)", line).group(1), "curve": [], "mem": {}}
            sets.append(cur)
        elif line.startswith("build_s"):
            cur["build"] = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}
        elif line.startswith("ef="):
            ef = int(re.match(r"ef=(\d+)", line).group(1))
            head, tail = line.split(" recall ")
            qps = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", head.split("qps ")[1])}
            rec = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", tail)}
            cur["curve"].append((ef, qps, rec))
        elif line.startswith("mem "):
            side, value, anon = re.match(r"mem (\w+) reopened=([-\d.]+)(?: anon=([-\d.]+))?", line).groups()
            cur["mem"][side] = float(value)
            if anon is not None:
                cur.setdefault("anon", {})[side] = float(anon)
        elif line.startswith("budget "):
            label = line.split()[1]
            b = cur.setdefault("budget", {}).setdefault(label, {"curve": [], "info": {}})
            m = re.search(r"ef=(\d+) qps_cpu=([\d.]+) qps_wall=([\d.]+) recall=([\d.]+)", line)
            if m:
                ef, qc, qw, r = int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4))
                b["curve"].append((ef, {"cpu": qc, "wall": qw}, {"cpu": r, "wall": r}))
                io = re.search(r"majflt_per_q=([\d.]+) read_kb_per_q=([\d.]+)", line)
                if io and r >= 0.95 and "io95" not in b["info"]:
                    b["info"]["io95"] = f"{io.group(1)} faults, {io.group(2)} KiB read per query at ef {ef}"
            else:
                b["info"].update(re.findall(r"(\w+)=(\S+)", line))
    figures = {}
    for s in sets:
        for target in (0.95, 0.99):
            q = {side: qps_at(s["curve"], side, target) for side in SIDES}
            print(f"{s['name']} q/s at recall {target}: " + ", ".join(
                f"{side} {q[side]:.0f}" if q[side] else f"{side} not reached" for side in SIDES))
            for ours in ("zuziz", "int8"):
                for peer in PEERS:
                    ratio = q[ours] / q[peer] if q[ours] and q[peer] else None
                    figures.setdefault((ours, peer, target), []).append(ratio)
        print(f"{s['name']} recall at ef 400: " + ", ".join(
            f"{side} {s['curve'][-1][2][side]:.4f}" for side in SIDES))
        print(f"{s['name']} build CPU s: " + ", ".join(f"{k} {v:.2f}" for k, v in s["build"].items()))
        if s["mem"]:
            print(f"{s['name']} resident bytes per vector after reopen + 1 000 queries: " + ", ".join(
                f"{k} {v:.0f}" for k, v in s["mem"].items()) + " (anonymous: " + ", ".join(
                f"{k} {v:.0f}" for k, v in s.get("anon", {}).items()) + ")")
    for s in sets:
        for peer in PEERS:
            print(f"{s['name']} int8/{peer}: r95 " + fmt(ratio_at(s, "int8", peer, 0.95, qps_at))
                  + " r99 " + fmt(ratio_at(s, "int8", peer, 0.99, qps_at)))
    # Under a memory limit: queries per second at recall 0.95 (CPU and wall),
    # over hnswlib's unconstrained queries per CPU second in the same run.
    budget_ratio = {}
    for s in sets:
        peer = qps_at(s["curve"], "hnswlib", 0.95)
        for label, b in sorted(s.get("budget", {}).items()):
            info = b["info"]
            cpu_q, wall_q = qps_at(b["curve"], "cpu", 0.95), qps_at(b["curve"], "wall", 0.95)
            r_cpu = cpu_q / peer if cpu_q and peer else None
            r_wall = wall_q / peer if wall_q and peer else None
            budget_ratio.setdefault(label, []).append(r_cpu)
            print(f"{s['name']} budget {label} (limit {int(info.get('limit', 0)) / 2**20:.1f} MiB, reads "
                  f"{info.get('reads', '?')}): q/s at recall 0.95 cpu {fmt(cpu_q)} wall {fmt(wall_q)}, "
                  f"over hnswlib unconstrained cpu {fmt(r_cpu)} wall {fmt(r_wall)}; peak "
                  f"{int(info.get('peak', 0)) / 2**20:.1f} MiB, limit hits {info.get('limit_hits', '?')}"
                  f"; {info.get('io95', 'recall 0.95 not reached')}"
                  + (f", FAILED {info['failed']}" if "failed" in info else ""))
    plot(sets, plot_path)

    def worst_recall_gap(ours, peer):
        return min(s["curve"][-1][2][ours] - s["curve"][-1][2][peer] for s in sets)

    def build_ratio(ours, peer):
        return gm([s["build"][ours] / s["build"][peer] for s in sets])

    mem_sets = [s for s in sets if "int8" in s["mem"] and "hnswlib" in s["mem"]]
    mem_ratio = gm([s["mem"]["int8"] / s["mem"]["hnswlib"] for s in mem_sets])
    anon_sets = [s for s in mem_sets if "int8" in s.get("anon", {}) and "hnswlib" in s.get("anon", {})]
    anon_ratio = gm([s["anon"]["int8"] / s["anon"]["hnswlib"] for s in anon_sets]) if anon_sets else None
    print("float walk: " + " ".join(
        f"vs_{peer}_r95={fmt(gm(figures[('zuziz', peer, 0.95)]))} "
        f"vs_{peer}_r99={fmt(gm(figures[('zuziz', peer, 0.99)]))}" for peer in PEERS))
    print("ann: " + " ".join(
        f"vs_{peer}_r95={fmt(gm(figures[('int8', peer, 0.95)]))} "
        f"vs_{peer}_r99={fmt(gm(figures[('int8', peer, 0.99)]))} "
        f"min_{peer}_r95={fmt(min_or_none(figures[('int8', peer, 0.95)]))} "
        f"min_{peer}_r99={fmt(min_or_none(figures[('int8', peer, 0.99)]))} "
        f"recall400_gap_{peer}={worst_recall_gap('int8', peer):+.4f} "
        f"build_{peer}={build_ratio('int8', peer):.3f}" for peer in PEERS)
        + f" mem_ratio_hnswlib={fmt(mem_ratio)} mem_anon_ratio_hnswlib={fmt(anon_ratio)}"
        + "".join(f" budget{label}_cpu_vs_hnswlib_r95={fmt(min_or_none(v)) if None not in v else 'n/a'}"
                  for label, v in sorted(budget_ratio.items())))


def ratio_at(s, ours, peer, target, qps_at):
    a, b = qps_at(s["curve"], ours, target), qps_at(s["curve"], peer, target)
    return a / b if a and b else None


def min_or_none(xs):
    xs = [x for x in xs if x is not None]
    return min(xs) if xs else None


def fmt(x):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.3f}"


def plot(sets, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no matplotlib: plot skipped")
        return
    styles = {"zuziz": ("tab:blue", "zuziz, float walk"),
              "int8": ("tab:green", "zuziz, int8 codes"),
              "hnswlib": ("tab:orange", "hnswlib (PyPI)"),
              "faiss": ("tab:red", "faiss-cpu IndexHNSWFlat (PyPI)")}
    fig, axes = plt.subplots(1, len(sets), figsize=(4.5 * len(sets), 4), squeeze=False)
    for ax, s in zip(axes[0], sets):
        for side in SIDES:
            color, label = styles[side]
            ax.plot([r[side] for _, _, r in s["curve"]], [q[side] for _, q, _ in s["curve"]],
                    "o-", color=color, label=label, markersize=3)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per CPU second")
        ax.set_title(s["name"])
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("from Python, batch queries, ef_search 10-400, M 16, ef_construction 200, "
                 "one thread")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"plot: {path}")


def main():
    args = [a for a in sys.argv[1:] if a != "--quick"]
    quick = "--quick" in sys.argv[1:]
    if args[:1] == ["run"] and len(args) == 2 and args[1] in SETS:
        run(args[1], quick)
    elif args[:1] == ["mem"] and len(args) == 4 and args[3] in SETS:
        mem(args[1], args[2], args[3], quick)
    elif args[:1] == ["budget"] and len(args) == 7 and args[2] in SETS:
        budget(args[1], args[2], int(args[3]), args[4], args[5], args[6], quick)
    elif args[:1] == ["summary"] and len(args) == 3:
        summary(args[1], args[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
