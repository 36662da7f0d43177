#!/usr/bin/env bash
# bench/retrieval/run.sh [--quick] [--configs C1,C2,...] [--threads N] [--fusions F1,...]
#                        [--sets S1,...] [--embedding-cache FILE]:
# which document answers a question, on real prose of the installed Python
# (reference topics and module docstrings), for document vectors, passage
# vectors, BM25Engine, bm25s and their RRF fusions; then, per labelled set
# (sets.py: tuning sets first, held-out sets last), recall@1, recall@5 and
# MRR@10 of zuziz.search_documents per mode and fusion. Prints
#   retrieval: hybrid_r1=... hybrid_mrr10=... bm25_r1=... bm25_mrr10=... passage_r1=...
#              document_r1=... tuning_hybrid_r5=... tuning_hybrid_mrr10=...
#              heldout_hybrid_r5=... heldout_hybrid_mrr10=... hybrid_below_better_side=N/SETS
# last (one line).
set -euo pipefail
cd "$(dirname "$0")/../.."
.venv/bin/python -m pip install -q --disable-pip-version-check bm25s PyStemmer 2>&1 \
  | grep -v '^WARNING' >&2 || true
bash scripts/build_module.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/retrieval/bench.py --workdir "$work" "$@"
