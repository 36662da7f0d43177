"""FAISS IndexFlatL2 on the data flat_bench wrote: one query per call,
single-threaded, timed in thread CPU time; also checks that both sides found
the same neighbours (ties aside). Prints "qps faiss=<q/s> agree=<fraction>"."""
import sys
import time

import faiss
import numpy as np

K = 10


def main(path):
    raw = open(path, "rb").read()
    n, dim, nq = np.frombuffer(raw[:24], dtype=np.uint64).astype(int)
    off = 24
    data = np.frombuffer(raw[off:off + n * dim * 4], dtype=np.float32).reshape(n, dim)
    off += n * dim * 4
    queries = np.frombuffer(raw[off:off + nq * dim * 4], dtype=np.float32).reshape(nq, dim)
    off += nq * dim * 4
    ours = np.frombuffer(raw[off:off + nq * K * 8], dtype=np.int64).reshape(nq, K)

    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatL2(int(dim))
    index.add(np.ascontiguousarray(data))
    best = float("inf")
    found = np.empty((nq, K), dtype=np.int64)
    for _ in range(2):
        t0 = time.thread_time()
        for q in range(nq):
            _, ids = index.search(queries[q:q + 1], K)
            found[q] = ids[0]
        best = min(best, time.thread_time() - t0)
    agree = np.mean([len(set(a) & set(b)) / K for a, b in zip(ours, found)])
    t0 = time.thread_time()
    index.search(np.ascontiguousarray(queries), K)
    batch = nq / (time.thread_time() - t0)
    print(f"qps faiss={nq / best:.1f} agree={agree:.4f} batched_qps_faiss={batch:.1f}")


if __name__ == "__main__":
    main(sys.argv[1])
