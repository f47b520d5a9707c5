#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite against the installed package.
# With TT_SANITIZE=1, then runs it again against the sanitizer build
# (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q "$@"
if [ "${TT_SANITIZE:-0}" = 1 ]; then
    exec bash scripts/sanitize.sh "$@"
fi
