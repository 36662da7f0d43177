#!/usr/bin/env bash
# bench/ask/run.sh [--generate] [--limit N] [--sets A,B]: `zuziz ask` on the
# labelled question sets of bench/retrieval: answers right per set and kind of
# question, the CPU an answer costs beyond its search, the parser's misreads.
# --generate also measures the optional model (installs the extra llm).
# Prints `ask: own_right=... para_right=... extra_cpu_ms_p50=...` last.
set -euo pipefail
cd "$(dirname "$0")/../.."
for arg in "$@"; do
  if [ "$arg" = "--generate" ]; then bash scripts/install.sh --extra llm; fi
done
bash scripts/build_module.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python bench/ask/bench.py --workdir "$work" "$@"
