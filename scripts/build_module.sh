#!/usr/bin/env bash
# Builds and installs the zuziz module into .venv (incremental).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir=build/python .
