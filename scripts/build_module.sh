#!/usr/bin/env bash
# Builds and installs the zuziz module into .venv (incremental, in the build
# folder pyproject.toml names, so `pip install .` is the same build).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
