#!/usr/bin/env bash
# The sharded collection on a local two-CPU Ray cluster: fan-out latency of one
# query over two shards, exactness of the merge against one database, and
# ingest with two actors against one.
# Usage: bench/cluster/run.sh [--quick]; prints its summary line last.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PWD/.venv/bin:$PATH"

.venv/bin/python -c 'import ray' 2>/dev/null ||
  .venv/bin/pip install -q --disable-pip-version-check "ray>=2.40"
bash scripts/build_module.sh >/dev/null 2>&1 || bash scripts/build_module.sh

export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
exec .venv/bin/python bench/cluster/bench.py "$@"
