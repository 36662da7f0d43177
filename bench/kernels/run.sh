#!/usr/bin/env bash
# Distance kernels vs a plain scalar loop (Google Benchmark).
# Summary: kernels: dot512_ns=<ns> speedup512=<scalar/ours>
set -euo pipefail
cd "$(dirname "$0")/../.."
min_time=0.3
[ "${1:-}" = "--quick" ] && min_time=0.05
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target kernels_bench >/dev/null
out=$(mktemp)
build/bench/kernels_bench --benchmark_min_time="$min_time" --benchmark_format=json \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python - "$out" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
print(f"{'kernel':<10}{'dim':>6}{'ours ns':>10}{'scalar ns':>11}{'ratio':>8}")
for k in ("dot", "l2sq", "cosine"):
    for d in (128, 384, 512, 1536):
        ours, scalar = runs[f"BM_{k}/{d}"], runs[f"BM_{k}_scalar/{d}"]
        print(f"{k:<10}{d:>6}{ours:>10.1f}{scalar:>11.1f}{scalar / ours:>8.2f}")
p, ps = runs["BM_project_384_512"], runs["BM_project_384_512_scalar"]
print(f"project 384->512: {p / 1000:.1f} us (scalar {ps / 1000:.1f} us, ratio {ps / p:.2f})")
print(f"kernels: dot512_ns={runs['BM_dot/512']:.1f} speedup512={runs['BM_dot_scalar/512'] / runs['BM_dot/512']:.2f}")
PY
rm -f "$out"
