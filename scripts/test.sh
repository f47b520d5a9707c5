#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite against the installed package.
# Then runs it again against the sanitizer build (scripts/sanitize.sh);
# TT_SANITIZE=0 skips that second run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q "$@"
if [ "${TT_SANITIZE:-1}" = 1 ]; then
    exec bash scripts/sanitize.sh "$@"
fi
