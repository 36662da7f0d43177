"""What a fan-out costs the engine as shards are added: N Ray actors on this
machine each answer a query at once with k canned hits (metadata included),
and the caller merges them with the collection's merge. No search runs, so
the figures are the fan-out and merge share of a query, for the N shards
that one machine can host; doc/scaling.md extrapolates them.

Usage: fanout_sweep.py [--shards 2 4 8 16] [--rounds 200]"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np
import ray

from zuziz.sharding import merge_top_k

K = 10


class CannedShard:
    def __init__(self, shard):
        rng = np.random.default_rng(shard)
        self.hits = [(int(shard + 1 + i * 1000), float(d), float(1 - d),
                      {"date": "2025-03-14", "source_file": f"/data/{shard}/{i}.md",
                       "type": 0, "asset": "", "bias": "BULLISH", "id": 0})
                     for i, d in enumerate(np.sort(rng.random(K)))]

    def query(self, vectors):
        return [self.hits for _ in range(len(vectors))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shards", type=int, nargs="+", default=[2, 4, 8, 16])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()

    ray_temp = tempfile.mkdtemp(prefix="ray", dir="/tmp")
    home = tempfile.mkdtemp(prefix="home")
    os.environ["HOME"] = home
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    try:
        ray.init(num_cpus=2, include_dashboard=False, _temp_dir=ray_temp,
                 object_store_memory=100 * 1024 * 1024, log_to_driver=False)
        query = np.zeros((1, 512), np.float32)
        for n in args.shards:
            actors = [ray.remote(CannedShard).options(num_cpus=0).remote(s) for s in range(n)]
            ray.get([a.query.remote(query) for a in actors])
            total, merge, submit = [], [], []
            for _ in range(args.rounds):
                t0 = time.perf_counter()
                refs = [a.query.remote(query) for a in actors]
                t1 = time.perf_counter()
                replies = ray.get(refs)
                t2 = time.perf_counter()
                merge_top_k((r[0] for r in replies), K)
                t3 = time.perf_counter()
                total.append(t3 - t0)
                submit.append(t1 - t0)
                merge.append(t3 - t2)
            ms = lambda xs, q: 1000 * float(np.percentile(xs, q))
            print(f"shards={n:4d} total p50={ms(total, 50):7.2f} ms p99={ms(total, 99):7.2f} ms "
                  f"submit p50={ms(submit, 50):6.3f} ms merge p50={ms(merge, 50):6.3f} ms "
                  f"load={os.getloadavg()[0]:.1f}", flush=True)
            for a in actors:
                ray.kill(a)
        # The merge alone, for shard counts past what this machine hosts.
        for n in (10, 100, 1000):
            lists = [CannedShard(s).hits for s in range(n)]
            times = []
            for _ in range(20):
                t = time.perf_counter()
                merge_top_k(lists, K)
                times.append(time.perf_counter() - t)
            print(f"merge of {n:4d} lists of {K}: p50={1000 * float(np.median(times)):.3f} ms")
    finally:
        ray.shutdown()
        shutil.rmtree(ray_temp, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
