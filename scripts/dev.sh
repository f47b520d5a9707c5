#!/usr/bin/env bash
# Developer loop: rebuilds only what changed, writing each module beside its
# sources, then runs pytest against src/ (arguments go to pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PATH="$root/.venv/bin:$PATH"
if [ ! -f build/dev/build.ninja ]; then
    cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE="$root/.venv/bin/python" -DTT_INPLACE=ON >/dev/null
fi
cmake --build build/dev
PYTHONPATH="$root/src${PYTHONPATH:+:$PYTHONPATH}" exec python -m pytest -q "$@"
