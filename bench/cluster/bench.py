"""The sharded collection on a local Ray cluster (2 CPUs, 2 shards).

- fanout: wall-clock latency of one query (k 10, ef 50) sent to both shards
  and merged, against the same query on one in-process database and against
  an empty round trip to both actors (the engine's own share).
- merge: every query at ef = n (exact on both sides) must give the same ids
  and distances from the collection as from one database with the same rows.
- ingest: an output tree of generated journals ingested by one actor and by
  two, each actor embedding its own texts with a deterministic CPU-bound
  encoder. Where this build has no text encoders, the same comparison runs on
  add_vectors (HNSW inserts) and says so.

Latencies are wall time (a fan-out waits for the slowest shard); the machine
is shared, so the load average is printed with the figures."""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np
import ray

import zuziz
from zuziz.cluster import ShardedDatabase

K = 10


def embeddings(rng, n, dim, projection):
    latent = rng.standard_normal((n, projection.shape[0])).astype(np.float32)
    return (latent @ projection + 0.05 * rng.standard_normal((n, dim))).astype(np.float32)


def load():
    return os.getloadavg()[0]


def percentile_ms(samples, q):
    return 1000 * float(np.percentile(samples, q))


class HashingEncoder:
    """Texts to unit vectors by hashed character trigrams, repeated `rounds`
    times so that embedding costs CPU as a model would."""

    def __init__(self, dimension, rounds):
        self.dimension = dimension
        self.rounds = rounds

    def __call__(self, texts):
        out = np.zeros((len(texts), self.dimension), np.float32)
        for row, text in enumerate(texts):
            data = np.frombuffer(text.encode(), np.uint8).astype(np.uint32)
            for r in range(self.rounds):
                grams = data[:-2] * 65599 + data[1:-1] * 257 + data[2:] + r
                np.add.at(out[row], grams % self.dimension, 1.0)
            out[row] /= max(float(np.linalg.norm(out[row])), 1e-6)
        return out


class EncoderFactory:
    def __init__(self, dimension, rounds):
        self.dimension = dimension
        self.rounds = rounds

    def __call__(self):
        return HashingEncoder(self.dimension, self.rounds)


def single_database(path, dim, rows):
    config = zuziz.DatabaseConfig()
    config.path = path
    config.dimension = dim
    db = zuziz.VectorDatabase(config)
    db.init()
    meta = zuziz.Metadata()
    for v in rows:
        db.add_vector(v, meta)
    return db


def bench_fanout(work, data, queries, rounds):
    dim = data.shape[1]
    single = single_database(work / "single", dim, data)
    coll = ShardedDatabase(work / "coll", shards=2, dimension=dim)
    coll.add_vectors(data)

    options = zuziz.QueryOptions()
    options.k = K
    for q in queries[:20]:
        coll.query_vector(q, options)
    fanout, local, trip = [], [], []
    actors = coll.transport.actors
    for i in range(rounds):
        q = queries[i % len(queries)]
        t = time.perf_counter()
        coll.query_vector(q, options)
        fanout.append(time.perf_counter() - t)
        t = time.perf_counter()
        single.query_vector(q, options)
        local.append(time.perf_counter() - t)
        t = time.perf_counter()
        ray.get([a.max_global_id.remote() for a in actors])
        trip.append(time.perf_counter() - t)

    exact = zuziz.QueryOptions()
    exact.k = K
    exact.ef_search = len(data)
    merged = coll.query_vectors(queries, exact)
    same = all([(h.id, h.distance) for h in hits] ==
               [(r.id, r.distance) for r in single.query_vector(q, exact)]
               for q, hits in zip(queries, merged))
    coll.close()
    return fanout, local, trip, same


def write_tree(root, files, words):
    root.mkdir(parents=True)
    rng = np.random.default_rng(5)
    for i in range(files):
        body = " ".join(rng.choice(words, 400))
        (root / f"2025-{i % 12 + 1:02d}-{i % 28 + 1:02d}_{i:04d}_Journal.md").write_text(
            f"# Journal {i}\nGold: $2,{600 + i % 100}.50\n## Summary\n{body}\n")


def bench_ingest(work, dim, files, rounds):
    tree = work / "tree"
    write_tree(tree, files, np.array("gold silver yields dollar breakout support resistance "
                                      "momentum inflation rates payrolls bullish bearish".split()))
    times = {}
    for shards in (1, 2):
        coll = ShardedDatabase(work / f"ingest-{shards}", shards=shards, dimension=dim,
                               text_encoder=EncoderFactory(dim, rounds))
        t = time.perf_counter()
        summary = coll.ingest(tree)
        times[shards] = time.perf_counter() - t
        coll.close()
        if summary.journals_added != files:
            sys.exit(f"ingest: {summary.errors} errors, e.g. {summary.error_messages[:1]}")
    return times


def bench_add(work, data):
    times = {}
    for shards in (1, 2):
        coll = ShardedDatabase(work / f"add-{shards}", shards=shards, dimension=data.shape[1])
        t = time.perf_counter()
        coll.add_vectors(data)
        times[shards] = time.perf_counter() - t
        coll.close()
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, dim, rounds, files, encoder_rounds = ((3000, 128, 300, 40, 40) if args.quick
                                             else (20000, 512, 1000, 200, 200))

    work = pathlib.Path(tempfile.mkdtemp(prefix="cluster-bench-"))
    ray_temp = tempfile.mkdtemp(prefix="ray", dir="/tmp")
    os.environ["HOME"] = str(work / "home")
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    try:
        ray.init(num_cpus=2, include_dashboard=False, _temp_dir=ray_temp,
                 object_store_memory=200 * 1024 * 1024, log_to_driver=False)
        rng = np.random.default_rng(1)
        projection = rng.standard_normal((32, dim)).astype(np.float32)
        data = embeddings(rng, n, dim, projection)
        queries = embeddings(rng, 50, dim, projection)

        load_before = load()
        fanout, local, trip, same = bench_fanout(work, data, queries, rounds)
        print(f"fanout: n={n} dim={dim} shards=2 k={K} ef=50 rounds={rounds} "
              f"load={load_before:.1f}")
        print(f"  collection query  p50={percentile_ms(fanout, 50):.2f} ms "
              f"p99={percentile_ms(fanout, 99):.2f} ms")
        print(f"  one database      p50={percentile_ms(local, 50):.3f} ms "
              f"p99={percentile_ms(local, 99):.3f} ms")
        print(f"  empty round trip  p50={percentile_ms(trip, 50):.2f} ms "
              f"p99={percentile_ms(trip, 99):.2f} ms (both actors)")
        print(f"merge: {len(queries)} queries at ef={n}: "
              f"{'identical' if same else 'DIFFERENT'} to one database")

        has_encoders = hasattr(zuziz.VectorDatabase, "set_text_encoder")
        load_before = load()
        if has_encoders:
            times = bench_ingest(work, dim, files, encoder_rounds)
            what = f"ingest of {files} journals, hashing encoder"
        else:
            times = bench_add(work, data)
            what = f"add_vectors of {n} rows (this build has no text encoders)"
        speedup = times[1] / times[2]
        print(f"ingest: {what}: 1 actor {times[1]:.2f} s, 2 actors {times[2]:.2f} s wall, "
              f"load={load_before:.1f}")
        print(f"cluster: fanout_p50_ms={percentile_ms(fanout, 50):.2f} "
              f"merge_exact={int(same)} ingest_speedup={speedup:.2f}")
    finally:
        ray.shutdown()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(ray_temp, ignore_errors=True)


if __name__ == "__main__":
    main()
