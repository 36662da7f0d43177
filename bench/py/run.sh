#!/usr/bin/env bash
# The Python module against the same calls in C++ and against hnswlib.
# Usage: bench/py/run.sh [--quick]; prints its summary line last.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH="$PWD/.venv/bin:$PATH"

.venv/bin/python -c 'import hnswlib' 2>/dev/null ||
  .venv/bin/pip install -q --disable-pip-version-check hnswlib

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target call_timing >/dev/null

bash scripts/build_module.sh >/dev/null 2>&1 || bash scripts/build_module.sh

# Single-threaded throughout: no idle BLAS threads spinning beside the timed one.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
exec .venv/bin/python bench/py/bench.py --cpp build/bench/call_timing "$@"
