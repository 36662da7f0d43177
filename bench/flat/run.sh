#!/usr/bin/env bash
# bench/flat/run.sh [--quick]: FlatIndex against FAISS IndexFlatL2 (PyPI
# faiss-cpu), both single-threaded, one query per call, k = 10, squared L2, on
# clustered data (a Gaussian mixture of 100 centres): 100 000 vectors of
# dimension 128 and 20 000 of dimension 512 (--quick: 20 000 and 5 000). The
# summary ratio is the geometric mean over the two data sets.
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1
PY=.venv/bin/python
[ -x "$PY" ] || PY=python3
"$PY" -c "import faiss" 2>/dev/null || "$PY" -m pip install -q --disable-pip-version-check faiss-cpu

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target flat_bench >/dev/null

if [ "$quick" = 1 ]; then
  sets=("20000 128 50" "5000 512 50")
else
  sets=("100000 128 200" "20000 512 200")
fi

ratios=()
for s in "${sets[@]}"; do
  read -r n dim nq <<<"$s"
  data=build/bench/flat_data.bin
  ours=$(build/bench/flat_bench "$n" "$dim" "$nq" "$data")
  theirs=$("$PY" bench/flat/faiss_side.py "$data")
  echo "$ours"
  echo "flat n=$n dim=$dim $theirs"
  q_ours=$(sed -n 's/.*qps ours=\([0-9.]*\).*/\1/p' <<<"$ours")
  q_theirs=$(sed -n 's/.*qps faiss=\([0-9.]*\).*/\1/p' <<<"$theirs")
  ratios+=("$q_ours/$q_theirs")
  rm -f "$data"
done
"$PY" - "${ratios[@]}" <<'PYEOF'
import math, sys
rs = [float(a) / float(b) for a, b in (r.split('/') for r in sys.argv[1:])]
print(f"flat: qps_ratio={math.exp(sum(map(math.log, rs)) / len(rs)):.3f}")
PYEOF
