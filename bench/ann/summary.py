"""Summary of bench/ann: equal-recall QPS ratios, build and memory ratios, and
the recall-QPS plot.

usage: summary.py RESULTS_TXT PLOT_PNG

QPS at a recall target: each side's points are taken in ef order, recall made
non-decreasing (a running maximum), and log QPS is interpolated linearly in
recall between the last point below the target and the first at or above it.
A side whose first point already reaches the target is credited with that
point's QPS; a side that never reaches it has no figure for that set.
"""

import math
import re
import sys

SIDES = ("default", "diverse", "int8", "hnswlib")


def parse(path):
    sets, cur = [], None
    for line in open(path):
        if line.startswith("=="):
            cur = {"name": re.search(r"set=(\S+)", line).group(1), "curve": []}
            sets.append(cur)
        elif line.startswith("build_s"):
            cur["build"] = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}
        elif line.startswith("ef="):
            ef = int(re.match(r"ef=(\d+)", line).group(1))
            qps = dict(re.findall(r"(\w+)=([\d.]+)", line.split(" recall ")[0].split("qps ")[1]))
            rec = dict(re.findall(r"(\w+)=([\d.]+)", line.split(" recall ")[1]))
            cur["curve"].append((ef, {k: float(v) for k, v in qps.items()},
                                 {k: float(v) for k, v in rec.items()}))
        elif line.startswith("mem "):
            side = line.split()[1]
            cur["mem_" + side] = float(re.search(r"mem_bytes_per_vector=([\d.]+)", line).group(1))
            m = re.search(r"reopened=([\d.]+)", line)
            if m:
                cur["mem_" + side + "_reopened"] = float(m.group(1))
    return sets


def qps_at(curve, side, target):
    best_recall = 0.0
    prev = None
    for _, qps, rec in curve:
        r = max(best_recall, rec[side])
        best_recall = r
        if r >= target:
            if prev is None or prev[0] >= r:
                return qps[side]
            (r0, q0), (r1, q1) = prev, (r, qps[side])
            t = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0)))
        prev = (r, qps[side])
    return None


def gm(xs):
    xs = [x for x in xs if x is not None]
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def plot(sets, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no matplotlib: plot skipped")
        return
    fig, axes = plt.subplots(1, len(sets), figsize=(5 * len(sets), 4))
    if len(sets) == 1:
        axes = [axes]
    styles = {"default": ("tab:gray", "ours, nearest (default)"),
              "diverse": ("tab:blue", "ours, diverse"),
              "int8": ("tab:green", "ours, diverse + int8 codes"),
              "hnswlib": ("tab:orange", "hnswlib")}
    for ax, s in zip(axes, sets):
        for side in SIDES:
            color, label = styles[side]
            xs = [rec[side] for _, _, rec in s["curve"]]
            ys = [qps[side] for _, qps, _ in s["curve"]]
            ax.plot(xs, ys, "o-", color=color, label=label, markersize=3)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel("queries per CPU second")
        ax.set_title(s["name"])
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("ef_search 10-400, M 16, ef_construction 200, one thread")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"plot: {path}")


def main():
    sets = parse(sys.argv[1])
    for s in sets:
        for target in (0.9, 0.95, 0.99):
            parts = []
            for side in SIDES:
                q = qps_at(s["curve"], side, target)
                parts.append(f"{side} " + (f"{q:.0f}" if q else "not reached"))
            print(f"{s['name']} q/s at recall {target}: " + ", ".join(parts))
        print(f"{s['name']} recall at ef 400: " + ", ".join(
            f"{side} {s['curve'][-1][2][side]:.4f}" for side in SIDES))
        print(f"{s['name']} bytes per vector: database {s['mem_db']:.0f} (after reopen "
              f"{s.get('mem_db_reopened', float('nan')):.0f}), int8 database "
              f"{s.get('mem_dbint8', float('nan')):.0f} (after reopen "
              f"{s.get('mem_dbint8_reopened', float('nan')):.0f}), hnswlib {s['mem_hnswlib']:.0f}")
    plot(sets, sys.argv[2])

    def ratio(side, target):
        out = []
        for s in sets:
            ours, theirs = qps_at(s["curve"], side, target), qps_at(s["curve"], "hnswlib", target)
            out.append(ours / theirs if ours and theirs else None)
        return gm(out)

    def build(side):
        return gm([s["build"][side] / s["build"]["hnswlib"] for s in sets])

    mem = gm([s["mem_db"] / s["mem_hnswlib"] for s in sets])
    mem_int8 = gm([s["mem_dbint8_reopened"] / s["mem_hnswlib"] for s in sets if "mem_dbint8_reopened" in s])
    def reached(side, target):
        return sum(1 for s in sets if qps_at(s["curve"], side, target))

    # A side that misses a target on some sets is averaged over the others.
    print(f"default mode: qps_ratio_r95={ratio('default', 0.95):.3f} "
          f"(reached on {reached('default', 0.95)}/{len(sets)} sets) "
          f"qps_ratio_r99={ratio('default', 0.99):.3f} "
          f"(reached on {reached('default', 0.99)}/{len(sets)} sets) "
          f"recall_ef400={min(s['curve'][-1][2]['default'] for s in sets):.4f} "
          f"build_ratio={build('default'):.3f}")
    print(f"int8 mode: qps_ratio_r95={ratio('int8', 0.95):.3f} "
          f"(reached on {reached('int8', 0.95)}/{len(sets)} sets) "
          f"qps_ratio_r99={ratio('int8', 0.99):.3f} "
          f"(reached on {reached('int8', 0.99)}/{len(sets)} sets) "
          f"recall_ef400={min(s['curve'][-1][2]['int8'] for s in sets):.4f} "
          f"build_ratio={build('int8'):.3f} mem_ratio_reopened={mem_int8:.3f}")
    print(f"ann: qps_ratio_r95={ratio('diverse', 0.95):.3f} "
          f"qps_ratio_r99={ratio('diverse', 0.99):.3f} "
          f"recall_ef400={min(s['curve'][-1][2]['diverse'] for s in sets):.4f} "
          f"build_ratio={build('diverse'):.3f} mem_ratio={mem:.3f}")


if __name__ == "__main__":
    main()
