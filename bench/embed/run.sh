#!/usr/bin/env bash
# bench/embed/run.sh [--quick]: the cost of embedding with zuziz.encoders.MiniLM
# (one thread) and what the database adds on top of the encoder when texts
# are added, then a whole ingest run over the demo's workflow tree with MiniLM
# and ChartThumbnail set. Times are CPU times of the calling thread (the
# machine is shared). Prints
#   embed: texts_per_s=... add_texts_overhead=... ingest_files_per_s=...
# last.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build_module.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/embed/embed_bench.py --workdir "$work" "$@"
