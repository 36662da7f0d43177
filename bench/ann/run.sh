#!/usr/bin/env bash
# bench/ann/run.sh [--quick]: HnswIndex against hnswlib (Debian's header-only
# libhnswlib-dev, compiled with the same flags), single-threaded, M = 16,
# ef_construction = 200, on clustered data (a Gaussian mixture of 100 centres):
# 100 000 vectors of dimension 128 and 20 000 of dimension 512 (--quick: 5 000
# and 2 000). Reports build time, queries per second and recall@10 at ef 16,
# 32, 50, 100, 200, and resident memory per vector; the summary ratios are
# geometric means over the two data sets, recall is their mean.
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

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
  sets=("5000 128 200" "2000 512 200")
else
  sets=("100000 128 1000" "20000 512 1000")
fi

log=build/bench/ann_results.txt
: >"$log"
for s in "${sets[@]}"; do
  read -r n dim nq <<<"$s"
  echo "== n=$n dim=$dim queries=$nq" | tee -a "$log"
  build/bench/ann_bench run "$n" "$dim" "$nq" | tee -a "$log"
  for lib in ours hnswlib; do
    echo "mem $lib $(build/bench/ann_bench mem "$lib" "$n" "$dim")" | tee -a "$log"
  done
done

python3 - "$log" <<'PY'
import math, re, sys
sets, cur = [], None
for line in open(sys.argv[1]):
    if line.startswith("=="):
        cur = {}
        sets.append(cur)
    elif line.startswith("build_s"):
        m = re.findall(r"=([\d.]+)", line)
        cur["build"] = (float(m[0]), float(m[1]))
    elif line.startswith("ef="):
        m = [float(x) for x in re.findall(r"=([\d.]+)", line)]
        cur.setdefault("curve", []).append(m)
        if m[0] == 50:
            cur["qps"] = (m[1], m[2])
            cur["recall"] = (m[3], m[4])
    elif line.startswith("mem "):
        v = float(line.split("=")[1])
        cur["mem_ours" if " ours " in line else "mem_theirs"] = v
# At equal ef the two graphs reach different recall; for reference, the best
# speed of each library among the ef values that reach a recall target.
for i, s in enumerate(sets):
    for target in (0.9, 0.95, 0.99):
        best = []
        for side in (0, 1):
            ok = [(m[1 + side], m[0]) for m in s["curve"] if m[3 + side] >= target]
            best.append(f"{max(ok)[0]:.0f} q/s (ef {max(ok)[1]:.0f})" if ok else "not reached")
        print(f"set {i + 1} recall>={target}: ours {best[0]}, hnswlib {best[1]}")
gm = lambda xs: math.exp(sum(math.log(x) for x in xs) / len(xs))
build = gm([s["build"][0] / s["build"][1] for s in sets])
qps = gm([s["qps"][0] / s["qps"][1] for s in sets])
mem = gm([s["mem_ours"] / s["mem_theirs"] for s in sets])
r_ours = sum(s["recall"][0] for s in sets) / len(sets)
r_theirs = sum(s["recall"][1] for s in sets) / len(sets)
print(f"ann: build_ratio={build:.3f} qps_ratio_ef50={qps:.3f} "
      f"recall_ef50={r_ours:.4f}/{r_theirs:.4f} mem_ratio={mem:.3f}")
PY
