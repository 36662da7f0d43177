#!/usr/bin/env bash
# bench/serve/run.sh [--quick]: `zuziz serve` under load on loopback. 16
# concurrent clients search for 30 s (5 s with --quick) while the server's
# watching ingest takes in new journals; then the server's added latency over
# the same search called in-process. Bounded in time and count; stops by
# itself. Prints
#   serve: qps=... p50_ms=... p99_ms=... errors=... added_p50_ms=... added_cpu_ms=...
# last.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build_module.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/serve/serve_bench.py --workdir "$work" "$@"
