#!/usr/bin/env bash
# Creates .venv with Python 3.12 when missing, installs the dependencies, the
# modelling-library stand-in and the package itself (compiled in parallel).
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
    local candidates=(python3.12)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.12*/bin/python3.12)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12)
    for c in "${candidates[@]}"; do
        if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
            echo "$c"
            return 0
        fi
    done
    echo "Python 3.12 not found (looked for python3.12 on PATH and under pyenv)" >&2
    return 1
}

if [ ! -x .venv/bin/python ]; then
    "$(find_python)" -m venv .venv
fi
PY=.venv/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK=1
$PY -m pip install -q --upgrade pip
$PY -m pip install -q -r requirements-dev.txt
# Stand-ins for foreign libraries that cannot be installed here.
for standin in standins/*/; do
    if [ -f "$standin/pyproject.toml" ]; then
        $PY -m pip install -q -e "./$standin"
    fi
done
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
$PY -m pip install -q --no-build-isolation -Cbuild-dir=build/wheel .
