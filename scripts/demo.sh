#!/usr/bin/env bash
# Installs what is needed, builds the library and the zuziz module, and runs the
# main job: the C++ kernel demonstration, then every Python demonstration under
# demo/ (database, lexical and hybrid search, ingest), and last the zuziz
# command line on the demo tree.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Install: Debian packages, .venv with zuziz's build tools and encoders"
bash scripts/install.sh --demo
export PATH="$PWD/.venv/bin:$PATH"

# One build of the library for the module and the C++ demos: the module's
# build folder (build/python, named in pyproject.toml) builds the demos too,
# and a later build_module.sh or test run reuses it. A line per compiled file.
echo "== Build: the vdb library, the zuziz module and the C++ demos (build/python)"
mkdir -p build
log=build/demo-build.log
# The build tool's "[n/N] Building CXX object ..." lines, shortened to the file.
progress() {
  sed -un -e 's|^ *\[\([0-9]*/[0-9]*\)\] Building CXX object CMakeFiles/[^/]*\.dir/\(.*\)\.o$|  [\1] \2|p' \
    -e 's|^ *\[\([0-9]*/[0-9]*\)\] Linking CXX [a-z ]* \(.*\)$|  [\1] link \2|p'
}
if ! .venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation \
    --no-deps --config-settings=cmake.define.VDB_BUILD_DEMO=ON . 2>&1 | tee "$log" | progress; then
  tail -n 40 "$log" >&2
  echo "demo: the build failed; the whole log is $log" >&2
  exit 1
fi

export VDB_DEMO_BIN="$PWD/build/python"
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
echo "== C++: kernels and projection"
(cd "$workdir" && "$VDB_DEMO_BIN/kernels_demo")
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
# A search, then what its first hit says (the start of the document's summary),
# so that the answer can be checked against the question.
search() {
  cli search "$@"
  (cd "$workdir" && zuziz search "$@" --json) | .venv/bin/python -c '
import json, sys
hits = [json.loads(line) for line in sys.stdin if line.strip()]
if hits and hits[0]["source"].endswith(".md"):
    text = open(hits[0]["source"], encoding="utf-8").read()
    start = max(text.find("## Summary\n"), text.find("## Executive Summary\n"))
    body = text[start:].split("\n", 1)[1] if start >= 0 else text.split("\n\n", 1)[-1]
    says = " ".join(body.split("\n##")[0].split())
    print("  the first hit says: \"" + (says[:157] + "..." if len(says) > 160 else says) + "\"")'
}
# Exit status 1 means a file was left out; its error entry is printed above.
cli ingest cli-tree --db cli.db || [ $? -eq 1 ]
search "Why did gold fall when yields jumped?" --db cli.db --mode vector -k 5
search "central bank buying" --db cli.db --mode lexical -k 5
search "inflation surprise and the Fed" --db cli.db --mode hybrid --kind journal \
  --from 2025-03-03 --to 2025-03-14 --bias BEARISH --one-per-date -k 5
