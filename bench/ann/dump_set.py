"""Writes a set of wheels.py as raw files for build_profile (C++):
build/bench/ann_sets/NAME_N.raw: header of four uint32 (n, queries, dim,
cosine), the base rows, the queries (float32) and their true 10 nearest
(uint32 row numbers, nearest first).

usage: dump_set.py SET [--quick]
"""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wheels  # noqa: E402


def main():
    name, quick = sys.argv[1], "--quick" in sys.argv
    base, queries, metric = wheels.load_set(name, quick)
    truth = wheels.true_neighbours(base, queries, metric)
    path = wheels.CACHE / f"{name}_{len(base)}.raw"
    with open(path, "wb") as f:
        np.array([len(base), len(queries), base.shape[1], metric == "cosine"], np.uint32).tofile(f)
        np.ascontiguousarray(base, np.float32).tofile(f)
        np.ascontiguousarray(queries, np.float32).tofile(f)
        truth.astype(np.uint32).tofile(f)
    print(path)


if __name__ == "__main__":
    main()
