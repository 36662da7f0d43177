#!/usr/bin/env bash
# bench/run scale [--quick] [--large]: the int8 database against the PyPI
# hnswlib at growing sizes (bench/scale/scale.py): build CPU and wall on 1 and
# 2 threads, queries per CPU second at recall@10 0.95, the reopen, resident
# memory per vector; then the growth of each per doubling of the size.
#   default: 50k, 100k, 200k at 128-d; 50k, 100k at 384-d
#   --quick: 20k and 40k at 128-d
#   --large: adds 1M at 128-d and 1M at 384-d (hours on a shared 2-core
#            machine; run it under nohup)
# Appends to build/bench/scale_results.txt (emptied first); the summary line
# is the last.
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
large=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --large) large=1 ;;
    *) echo "usage: bench/run scale [--quick] [--large]" >&2; exit 2 ;;
  esac
done
PY=.venv/bin/python
bash scripts/build_module.sh >/dev/null
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
if [ "$quick" = 1 ]; then
  runs=("128 20000" "128 40000")
else
  runs=("128 50000" "128 100000" "128 200000" "384 50000" "384 100000")
  [ "$large" = 1 ] && runs+=("128 1000000" "384 1000000")
fi
log=build/bench/scale_results.txt
mkdir -p build/bench
: >"$log"
for r in "${runs[@]}"; do
  read -r dim n <<<"$r"
  "$PY" bench/scale/scale.py run "$dim" "$n" | tee -a "$log"
done
"$PY" bench/scale/scale.py summary "$log"
