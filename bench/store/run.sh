#!/usr/bin/env bash
# Storage benchmarks: VectorStore::add into the mapping, growth cost,
# MetadataStore::add and load, the load compared with Python's json.loads over
# the same lines. Summary line last:
#   store: add_gb_per_s=<x> load_ratio=<ours/python json>
# usage: bench/store/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${PY:-.venv/bin/python}
[ -x "$PY" ] || PY=python3

vectors=200000
lines=100000
if [ "${1:-}" = "--quick" ]; then
  vectors=40000
  lines=100000
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target store_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vdb_store_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

out=$(build/bench/store_bench "$work/run" "$vectors" "$lines")
echo "$out"

py_s=$("$PY" - "$work/run/metadata.jsonl" <<'EOF'
import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    lines = f.read().split("\n")
lines = [l for l in lines if l]
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    records = [json.loads(l) for l in lines]
    best = min(best, time.perf_counter() - t)
assert len(records) == len(lines)
print(f"{best:.6f}")
EOF
)
echo "python_json_loads_lines_per_s=$(awk -v n="$lines" -v s="$py_s" 'BEGIN{printf "%.0f", n/s}')"

add=$(echo "$out" | sed -n 's/^vector_add_gb_per_s=//p')
ours=$(echo "$out" | sed -n 's/^metadata_load_s=//p')
ratio=$(awk -v a="$ours" -v b="$py_s" 'BEGIN{printf "%.3f", a/b}')
echo "store: add_gb_per_s=$add load_ratio=$ratio"
