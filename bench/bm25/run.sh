#!/usr/bin/env bash
# bench/bm25/run.sh [--quick]: BM25Engine against bm25s (method="lucene") and
# rank_bm25 on a generated Zipfian corpus, plus combine() timings. Prints
#   bm25: build_ratio=... qps_ratio=... overlap10=... vs_rank_bm25_qps=...
# last.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PWD/.venv/bin:$PATH"
.venv/bin/python -m pip install -q --disable-pip-version-check bm25s rank_bm25 scipy 2>&1 \
  | grep -v '^WARNING' >&2 || true

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target bm25_bench >/dev/null
bin=build/bench/bm25_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/bm25/bench.py --binary "$bin" --workdir "$work" "$@"
