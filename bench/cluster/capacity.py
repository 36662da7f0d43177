"""What one shard costs at 512-d: build time, resident memory, file sizes and
query latency for N vectors in one database (single-threaded adds). The
figures behind doc/scaling.md.

Usage: capacity.py [--n 100000] [--dim 512]"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

import zuziz


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=512)
    args = parser.parse_args()

    rng = np.random.default_rng(3)
    projection = rng.standard_normal((32, args.dim)).astype(np.float32)
    work = pathlib.Path(tempfile.mkdtemp(prefix="capacity-"))
    try:
        config = zuziz.DatabaseConfig()
        config.path = work / "db"
        config.dimension = args.dim
        db = zuziz.VectorDatabase(config)
        db.init()
        meta = zuziz.Metadata()
        meta.type, meta.date, meta.source_file = zuziz.Journal, "2025-03-14", "/data/out/2025-03-14_Journal.md"
        meta.bias, meta.gold_price = "BULLISH", 2650.5

        rss_before = rss_bytes()
        cpu = 0.0
        wall = time.perf_counter()
        for start in range(0, args.n, 10_000):
            rows = (rng.standard_normal((min(10_000, args.n - start), 32)).astype(np.float32)
                    @ projection)
            t = time.thread_time()
            for v in rows:
                db.add_vector(v, meta)
            cpu += time.thread_time() - t
            print(f"# {start + len(rows)} vectors: build cpu {cpu:.1f} s, "
                  f"rss {(rss_bytes() - rss_before) / (start + len(rows)):.0f} B/vector",
                  file=sys.stderr, flush=True)
        wall = time.perf_counter() - wall
        t = time.perf_counter()
        db.sync()
        sync_s = time.perf_counter() - t
        rss_after = rss_bytes()

        queries = rng.standard_normal((200, 32)).astype(np.float32) @ projection
        latencies = []
        for q in queries:
            t = time.perf_counter()
            db.query_vector(q)
            latencies.append(time.perf_counter() - t)
        root = work / "db"
        sizes = {name: os.path.getsize(root / name)
                 for name in ("vectors.bin", "index.hnsw", "metadata.jsonl")}
        stats = db.stats()
        print(json.dumps({
            "n": args.n, "dim": args.dim,
            "build_cpu_s": round(cpu, 1), "build_wall_s": round(wall, 1),
            "sync_s": round(sync_s, 2),
            "rss_growth_bytes_per_vector": round((rss_after - rss_before) / args.n),
            "stats_memory_bytes_per_vector": round(stats.memory_usage_bytes / args.n),
            "file_bytes": sizes,
            "file_bytes_per_vector": {k: round(v / args.n) for k, v in sizes.items()},
            "query_p50_ms_ef50": round(1000 * float(np.percentile(latencies, 50)), 3),
            "query_p99_ms_ef50": round(1000 * float(np.percentile(latencies, 99)), 3),
            "max_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        }, indent=2))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
