#!/usr/bin/env bash
# Installs what is needed, builds the library and the zuziz module, and runs the
# main job: the C++ kernel demonstration, then every Python demonstration under
# demo/ (database, lexical and hybrid search, ingest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_DEMO=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null
bash scripts/build_module.sh

export VDB_DEMO_BIN="$PWD/build/demo"
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
echo "== C++: kernels and projection"
(cd "$workdir" && "$OLDPWD/build/demo/kernels_demo")
for demo in database_demo hybrid_demo ingest_demo; do
  if [ -f "demo/$demo.py" ]; then
    echo
    echo "== Python: $demo"
    (cd "$workdir" && "$OLDPWD/.venv/bin/python" "$OLDPWD/demo/$demo.py")
  fi
done
