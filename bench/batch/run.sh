#!/usr/bin/env bash
# Batch queries and parallel builds from Python: threads against one thread,
# knn_query against hnswlib's, and exhaustive filtered recall.
# Usage: bench/batch/run.sh [--quick]; prints its summary line last.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PWD/.venv/bin:$PATH"

.venv/bin/python -c 'import hnswlib' 2>/dev/null ||
  .venv/bin/pip install -q --disable-pip-version-check hnswlib

bash scripts/build_module.sh >/dev/null 2>&1 || bash scripts/build_module.sh

# No idle BLAS threads beside the timed ones.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
exec .venv/bin/python bench/batch/bench.py "$@"
