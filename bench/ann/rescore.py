"""The early stop of the int8 rescoring, on the sets of wheels.py.

usage: rescore.py [--quick] [SET ...]

For each set, one int8 database (diverse neighbours, M 16, ef_construction
200) answers the 1 000 queries with knn_query at k 10 (the rescoring stops
once no candidate left can enter the top 10) and at k = ef (every candidate
is measured on the floats: the work of rescoring all ef candidates, plus a
larger answer). The first 10 ids of the second must be the first. Prints
queries per CPU second of both, best of three passes in turns, one thread.
"""

import pathlib
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import wheels  # noqa: E402


def cpu(fn):
    t = time.process_time()
    out = fn()
    return time.process_time() - t, out


def main():
    quick = "--quick" in sys.argv[1:]
    names = [a for a in sys.argv[1:] if a != "--quick"] or list(wheels.SETS)
    for name in names:
        base, queries, metric = wheels.load_set(name, quick)
        truth = wheels.true_neighbours(base, queries, metric)
        with tempfile.TemporaryDirectory(prefix="bench-rescore-", dir=wheels.ROOT / "build" / "bench") as tmp:
            ours = wheels.Ours(pathlib.Path(tmp) / "int8", base.shape[1], metric, "int8")
            ours.db.add_vectors(base, [ours.zuziz.Metadata() for _ in range(len(base))], num_threads=2)
            for ef in (40, 100, 400):
                ours.set_ef(ef, queries)
                best = {"stop": 1e30, "all": 1e30}
                for _ in range(3):
                    took, (ids, dist) = cpu(lambda: ours.db.knn_query(queries, k=wheels.K, num_threads=1))
                    best["stop"] = min(best["stop"], took)
                    took, (all_ids, all_dist) = cpu(lambda: ours.db.knn_query(queries, k=ef, num_threads=1))
                    best["all"] = min(best["all"], took)
                k = min(wheels.K, ef)
                assert np.array_equal(ids[:, :k], all_ids[:, :k]), name
                assert np.array_equal(dist[:, :k].view(np.uint32), all_dist[:, :k].view(np.uint32)), name
                rec = wheels.recall(ids.astype(np.int64) - 1, truth)
                print(f"{name} n={len(base)} ef={ef} recall={rec:.4f} q/s early_stop="
                      f"{len(queries) / best['stop']:.0f} all_rescored={len(queries) / best['all']:.0f} "
                      f"ratio={best['all'] / best['stop']:.2f}", flush=True)


if __name__ == "__main__":
    main()
