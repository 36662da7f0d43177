#!/usr/bin/env bash
# Installs what is needed, builds the library and the zuziz module, and runs the
# main job: the C++ kernel demonstration, then every Python demonstration under
# demo/ (database, lexical and hybrid search, ingest), and last the zuziz
# command line on the demo tree.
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

# The command line on the demo tree: an ingest (a progress bar on a terminal,
# a line per file otherwise), then one search in each mode.
echo
echo "== Command line: zuziz ingest and zuziz search on the demo tree"
(cd "$workdir" && "$OLDPWD/.venv/bin/python" "$OLDPWD/demo/workflow_tree.py" cli-tree >/dev/null)
cli() {
  echo
  echo "\$ zuziz $*"
  (cd "$workdir" && zuziz "$@")
}
# Exit status 1 means a file was left out; its error entry is printed above.
cli ingest cli-tree --db cli.db || [ $? -eq 1 ]
cli search "Why did gold fall when yields jumped?" --db cli.db --mode vector -k 5
cli search "central bank buying" --db cli.db --mode lexical -k 5
cli search "inflation surprise and the Fed" --db cli.db --mode hybrid --kind journal \
  --from 2025-02-24 --to 2025-03-07 --bias BULLISH --one-per-date -k 5
