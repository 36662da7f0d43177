#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need:
# Debian packages and a project-local virtual environment (.venv) made from
# Python 3.12. Idempotent; quick when everything is already there.
#
#   bash scripts/install.sh          # everything: every extra, the test and benchmark tools
#   bash scripts/install.sh --demo   # what the demo runs: the build tools, zuziz and its encoders
#   bash scripts/install.sh --extra server[,langchain,...]
#                                    # the packages of these extras alone, into the existing
#                                    # .venv: the zuziz built there is kept, nothing is compiled
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=all
# Extras that "everything" leaves out: llm builds llama.cpp from source (minutes
# of CPU), and only `zuziz ask --generate` uses it (bash scripts/install.sh
# --extra llm).
SKIPPED_EXTRAS="llm"
case "${1:-}" in
  "") ;;
  --demo) MODE=demo ;;
  --extra)
    MODE=extra
    [ -n "${2:-}" ] || { echo "usage: bash scripts/install.sh --extra NAME[,NAME...]" >&2; exit 2; }
    ;;
  *) echo "usage: bash scripts/install.sh [--demo | --extra NAME[,NAME...]]" >&2; exit 2 ;;
esac

# An extra's packages are what `pip install ".[NAME]"` would add, read from
# pyproject.toml; installing them so, and not through the source tree, keeps
# pip from building the library again.
if [ "$MODE" = extra ]; then
  if [ ! -x .venv/bin/python ]; then
    echo "install: no .venv yet; run bash scripts/install.sh [--demo] first" >&2
    exit 1
  fi
  extra_packages=$(EXTRAS="$2" .venv/bin/python - <<'PY'
import os
import sys
import tomllib
with open("pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
for name in os.environ["EXTRAS"].split(","):
    if name not in extras:
        sys.exit(f"install: no extra {name!r}; the extras are {', '.join(extras)}")
    print("\n".join(extras[name]))
PY
)
  readarray -t EXTRA_PACKAGES <<<"$extra_packages"
  echo "install: the packages of ${2//,/, }"
  .venv/bin/python -m pip install -q --disable-pip-version-check "${EXTRA_PACKAGES[@]}"
  exit 0
fi

APT_PACKAGES=(build-essential g++ git pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev
              libbenchmark-dev libssl-dev libsqlite3-dev)
# chromium and chromium-driver: the headless browser of the search page's test;
# clang: the build of the library that checks its lock annotations.
TEST_APT_PACKAGES=(chromium chromium-driver clang)
[ "$MODE" = demo ] || APT_PACKAGES+=("${TEST_APT_PACKAGES[@]}")
# The tools the scripts and tests use, beside what pyproject.toml asks for to
# build and run the module with its optional extras (read from there below,
# so the two never differ).
BUILD_TOOL_PACKAGES=("cmake>=3.20,<5" "ninja")
# langchain-tests is LangChain's standard test suite for vector stores (it
# brings pytest-asyncio, which runs the suite's coroutine tests); selenium
# drives the headless browser that tests the search page of `zuziz serve`;
# hypothesis drives the model-based crash test; hnswlib and faiss-cpu are the
# wheels the benchmarks compare against.
TOOL_PACKAGES=("${BUILD_TOOL_PACKAGES[@]}" "pytest>=8" "hypothesis" "bm25s" "scipy" "onnx"
               "matplotlib" "langchain-tests" "pytest-asyncio" "selenium" "hnswlib" "faiss-cpu")
# The extras the demo uses; the others (the Ray cluster) come with the full
# install only.
DEMO_EXTRAS=("encoders")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install: apt packages ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python312() {
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  local candidate
  for candidate in "$root"/versions/3.12.*/bin/python3.12; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "install: Python 3.12 not found (python3.12 on PATH or under pyenv)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  rm -rf .venv
  "$(find_python312)" -m venv .venv
fi

if [ "$MODE" = demo ]; then
  WANTED_EXTRAS="${DEMO_EXTRAS[*]}"
  TOOLS=("${BUILD_TOOL_PACKAGES[@]}")
else
  WANTED_EXTRAS="*"
  TOOLS=("${TOOL_PACKAGES[@]}")
fi
readarray -t PROJECT_PACKAGES < <(WANTED_EXTRAS="$WANTED_EXTRAS" SKIPPED_EXTRAS="$SKIPPED_EXTRAS" \
  .venv/bin/python - <<'PY'
import os
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
wanted = os.environ["WANTED_EXTRAS"].split()
skipped = os.environ["SKIPPED_EXTRAS"].split()
extras = [p for name, ps in project["project"].get("optional-dependencies", {}).items()
          if (wanted == ["*"] and name not in skipped) or name in wanted for p in ps]
print("\n".join(project["build-system"]["requires"] + project["project"]["dependencies"] + extras))
PY
)
PIP_PACKAGES=("${PROJECT_PACKAGES[@]}" "${TOOLS[@]}")

# One stamp per set of packages installed; the full set includes the demo's.
stamp=.venv/.installed-$(printf '%s\n' "${PIP_PACKAGES[@]}" "${EXTRA_PIP_PACKAGES:-}" |
  sha256sum | cut -c1-16)
if [ ! -f "$stamp" ]; then
  echo "install: Python packages ($MODE)"
  .venv/bin/python -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}" ${EXTRA_PIP_PACKAGES:-}
  touch "$stamp"
fi
