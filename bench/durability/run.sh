#!/usr/bin/env bash
# Durability: the write-ahead log's share of add_vector, SIGKILL rounds
# against acknowledged changes, and the replay time of a log at open.
# Summary line last:
#   durability: add_cost_ratio=<add_vector with the log / without>
#     kill_rounds=<n> lost=<changes lost> reopen_ms_per_10k=<replay per 10 000 adds>
#     worst_replay_cpu_ms=<the open after a log just below the checkpoint of 16 000 512-d vectors>
#     checkpoint_cpu_ratio=<4 000 adds to those, default / wal_checkpoint_floats 0>
#     written_per_added_byte=<bytes written per byte of vector added, default>
# usage: bench/durability/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."

adds=2000 rounds=5 kills=1000 replay=10000 worst=16000
if [ "${1:-}" = "--quick" ]; then
  adds=500 rounds=3 kills=100 replay=2000 worst=4000
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target durability_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vdb_durability_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
build/bench/durability_bench "$work" "$adds" "$rounds" "$kills" "$replay" "$worst"
