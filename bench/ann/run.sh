#!/usr/bin/env bash
# bench/ann/run.sh [--quick]: HnswIndex, with the default (M nearest) and the
# diverse neighbour selection, against hnswlib (Debian's header-only
# libhnswlib-dev, compiled with the same flags), single-threaded, M = 16,
# ef_construction = 200, on three data sets of 100-centre Gaussian mixtures:
# separated 128-d clusters (L2), clustered 512-d (L2) and clustered 128-d
# (cosine). Sweeps ef_search from 10 to 400 and compares the two libraries at
# equal recall@10: each side's recall-QPS curve is interpolated (log QPS
# linear in recall between the two ef values that bracket the target) at
# recall 0.95 and 0.99. Also measures build time and the resident memory of a
# database (after adding, and after a reopen) against hnswlib's.
# Writes bench/ann/recall_qps.png.
#
# Then the wheels users install (bench/ann/wheels.py): the database from
# Python, float walk and int8 codes, against the PyPI hnswlib and faiss-cpu
# (IndexHNSWFlat), batch queries, one thread, on separated 128-d L2 (50k),
# separated 512-d L2 (20k), LSA of prose 384-d cosine (30k) and clustered
# 128-d cosine (100k) and MiniLM vectors of prose (12k, 384-d cosine);
# resident memory after a cold reopen and 1 000 queries; the query phase again
# in a cgroup limited to 0.5x and 0.3x of hnswlib's footprint. Before them,
# bench/ann/threads.py: add and query on two threads against the wheels'
# threaded calls. Writes bench/ann/recall_qps_wheels.png; its summary line is
# the last.
#
#   bench/run ann [--quick] [--wheels]   (--wheels: the wheels part only)
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
wheels_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --wheels) wheels_only=1 ;;
    *) echo "usage: bench/run ann [--quick] [--wheels]" >&2; exit 2 ;;
  esac
done
PY=.venv/bin/python
bash scripts/build_module.sh >/dev/null

run_wheels() {
  local log=build/bench/ann_wheels.txt plot=bench/ann/recall_qps_wheels.png q=()
  if [ "$quick" = 1 ]; then
    q=(--quick)
    plot=build/bench/recall_qps_wheels_quick.png
  fi
  mkdir -p build/bench
  : >"$log"
  # Two threads on each side first (its own summary line, threads: ...).
  "$PY" bench/ann/threads.py "${q[@]}" | tee build/bench/ann_threads.txt
  for name in sep128 sep512 text384 cos128 minilm384; do
    "$PY" bench/ann/wheels.py run "$name" "${q[@]}" | tee -a "$log"
  done
  "$PY" bench/ann/wheels.py summary "$log" "$plot"
}
if [ "$wheels_only" = 1 ]; then
  run_wheels
  exit 0
fi

if [ ! -f /usr/include/hnswlib/hnswlib.h ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libhnswlib-dev >/dev/null
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target ann_bench >/dev/null

if [ "$quick" = 1 ]; then
  sets=("sep128 5000 200" "clu512 2000 200" "cos128 5000 200")
  plot=build/bench/recall_qps_quick.png
else
  sets=("sep128 50000 1000" "clu512 20000 1000" "cos128 100000 1000")
  plot=bench/ann/recall_qps.png
fi

log=build/bench/ann_results.txt
: >"$log"
for s in "${sets[@]}"; do
  read -r name n nq <<<"$s"
  echo "== set=$name n=$n queries=$nq" | tee -a "$log"
  build/bench/ann_bench run "$name" "$n" "$nq" | tee -a "$log"
  for side in db dbint8 hnswlib; do
    echo "mem $side $(build/bench/ann_bench mem "$side" "$name" "$n")" | tee -a "$log"
  done
done

python3 bench/ann/summary.py "$log" "$plot" | sed 's/^ann: /same-flags hnswlib: /'
run_wheels
