#!/usr/bin/env bash
# Markdown parse speed of the ingest pipeline against the same parse written
# in Python with `re` and `hashlib`, over one generated output tree (journals
# and reports of 5-50 KB with headings, a summary, figures and image links),
# then the parse time of large texts to show it grows linearly. Times are
# processor seconds of each process, best of several runs.
# Then passage ingest with MiniLM (bench/ingest/passages.py): passages per
# second, word pieces per CPU second, the share of wall time outside the
# encoder, two cores against one, memory per input byte of a 50 MB file.
# Summary line last: ingest: parse_ratio=<ours/python time> mb_per_s=<ours>
#   passages_per_s=... pieces_per_cpu_s=... outside_encoder=...
#   two_core_speedup=... two_core_wall=... peak_rss_mb=... peak_rss_mb_per_input_mb=...
#   bytes_per_input_byte=...
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=${PY:-.venv/bin/python}

files=1000
repeats=5
big_sizes="12 25 50"
line_mb=10
quick=
if [ "${1:-}" = "--quick" ]; then
  quick=1
  files=200
  repeats=3
  big_sizes="5 10"
  line_mb=2
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDB_BUILD_BENCH=ON \
  -DVDB_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target parse_bench >/dev/null
bin=build/bench/parse_bench

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
"$PY" bench/ingest/make_tree.py "$tree" --files "$files"

read -r ours ours_parse ours_hash bytes count < <("$bin" tree "$tree" "$repeats" "$tree/ours.tsv")
read -r python_s python_parse python_hash < \
  <("$PY" bench/ingest/parse_python.py "$tree" "$repeats" "$tree/python.tsv")
# Both sides must have found the same titles, dates, kinds, figures, section
# and image counts, summaries and digests.
if ! cmp -s "$tree/ours.tsv" "$tree/python.tsv"; then
  echo "ingest: the two parses disagree:" >&2
  diff "$tree/ours.tsv" "$tree/python.tsv" | head -5 >&2
  exit 1
fi
mb=$("$PY" -c "print(f'{$bytes / 1048576:.1f}')")
echo "ingest: tree of $count markdown files, $mb MB; best of $repeats runs, processor seconds"
echo "ingest: parse+sha256  ours ${ours}s  python ${python_s}s"
echo "ingest: parse alone   ours ${ours_parse}s  python ${python_parse}s" \
     "(ratio $("$PY" -c "print(f'{$ours_parse / $python_parse:.3f}')"))"
echo "ingest: sha256 alone  ours ${ours_hash}s  python ${python_hash}s (both libcrypto)"

for size in $big_sizes; do
  echo "ingest: one ${size} MB document parses in $("$bin" big "$size")s"
done
echo "ingest: one ${line_mb} MB line of link and figure tokens parses in $("$bin" line "$line_mb")s"

parse=$("$PY" - "$ours" "$python_s" "$bytes" <<'PYEOF'
import sys
ours, theirs, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
print(f"parse_ratio={ours / theirs:.3f} mb_per_s={size / 1048576 / ours:.1f}")
PYEOF
)
echo "ingest: $parse"

# Passages with MiniLM (bench/ingest/passages.py); its summary line, with the
# parse figures in front, comes last.
bash scripts/build_module.sh
mkdir "$tree/passages"
"$PY" bench/ingest/passages.py --workdir "$tree/passages" --summary-prefix "$parse" \
  ${quick:+--quick}
