#!/usr/bin/env bash
# bench/db/run.sh [--quick]: the database facade against the bare HNSW index
# (query overhead, with and without a type filter) and against hnswlib
# (single-threaded add throughput at 512 dimensions). Summary line last.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PWD/.venv/bin:$PATH"

n=10000
nq=1000
if [ "${1:-}" = "--quick" ]; then
  n=2000
  nq=200
fi

if [ ! -f /usr/include/hnswlib/hnswlib.h ]; then
  apt-get install -y libhnswlib-dev >/dev/null
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target db_bench >/dev/null

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
build/bench/db_bench "$n" "$nq" "$workdir/db"
