#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the library built by
# clang with its lock annotations checked (-Wthread-safety, warnings as
# errors), the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the concurrency stress tests under ThreadSanitizer, then the check of
# python/zuziz.pyi against the installed module (scripts/check_stub.py) and
# the Python tests.
# scripts/test.sh --quick: the inner loop instead, a Release build (through
# ccache when it is installed), the C++ tests, the stub check and the Python
# tests, no sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

if [ "${1:-}" = "--quick" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  echo "== C++ tests (Release)"
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  cmake --build build/rel -j "$jobs"
  ctest --test-dir build/rel -j "$jobs" --output-on-failure
  echo "== Python tests"
  bash scripts/build_module.sh
  echo "== python/zuziz.pyi against the module"
  .venv/bin/python scripts/check_stub.py
  .venv/bin/python -m pytest -q tests/python
  exit 0
fi

echo "== Library under clang's lock analysis"
# Only the library: the analysis is about its locks. Unoptimised, as no code
# of this build runs.
clang_launcher=()
command -v ccache >/dev/null 2>&1 && clang_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0" -DVDB_BUILD_TESTS=OFF -DVDB_BUILD_PYTHON=OFF -DVDB_WERROR=ON \
  "${clang_launcher[@]}" >/dev/null
cmake --build build/clang -j "$jobs" --target vdb
# The analysis is live: the check file compiles, and each fault in it fails.
tsa=(clang++ -fsyntax-only -std=c++20 -Isrc -Wthread-safety -Werror tests/thread_safety/lock_checks.cpp)
"${tsa[@]}"
for fault in READ_WITHOUT_LOCK WRITE_UNDER_SHARED_LOCK CALL_WITHOUT_LOCK WRONG_LOCK; do
  if "${tsa[@]}" -D"$fault" 2>/dev/null; then
    echo "lock analysis: $fault compiled" >&2
    exit 1
  fi
done

echo "== C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVDB_SANITIZE=address \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure -E 'Stress'

echo "== C++ stress tests (TSan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVDB_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" --output-on-failure -R 'Stress' \
  --no-tests=ignore

echo "== Python tests"
bash scripts/build_module.sh
echo "== python/zuziz.pyi against the module"
.venv/bin/python scripts/check_stub.py
.venv/bin/python -m pytest -q tests/python
