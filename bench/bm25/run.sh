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

# The engine needs only the lexical sources and the logger: compile those
# with the library's flags, and only when something changed.
mkdir -p build/bench
bin=build/bench/bm25_bench
sources=(bench/bm25/bm25_bench.cpp src/hybrid/*.cpp src/hybrid/bm25_engine/*.cpp src/logging/*.cpp)
stale=0
[ -x "$bin" ] || stale=1
for f in "${sources[@]}" src/hybrid/*.h src/hybrid/bm25_engine/*.h src/logging/*.h src/core/*.h; do
  [ "$f" -nt "$bin" ] && stale=1
done
if [ "$stale" = 1 ]; then
  echo "building $bin" >&2
  g++ -std=c++20 -O3 -mavx2 -mfma -ffp-contract=off -Wall -Wextra -Isrc "${sources[@]}" \
    -lpthread -o "$bin"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/bm25/bench.py --binary "$bin" --workdir "$work" "$@"
