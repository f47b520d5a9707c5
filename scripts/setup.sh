#!/usr/bin/env bash
# Creates .venv with Python 3.12 when missing, installs the dependencies at the
# versions pinned in constraints.txt, the modelling-library stand-in and the
# package itself (compiled in parallel).
# With everything already in place it needs no network: PyPI is reached only
# for what is missing.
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

PY=.venv/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK=1

# A venv whose creation failed half-way has a python but no pip: make it anew.
if [ ! -x "$PY" ] || ! "$PY" -m pip --version >/dev/null 2>&1; then
    base=$(find_python)
    if ! "$base" -c 'import venv, ensurepip' >/dev/null 2>&1; then
        echo "$base has no venv support (the venv or ensurepip module is missing)." >&2
        echo "Install it, e.g. 'apt-get install python3.12-venv' on Debian or Ubuntu, then run this again." >&2
        exit 1
    fi
    rm -rf .venv
    "$base" -m venv .venv
    "$PY" -m pip install -q --upgrade pip -c constraints.txt
fi

# The requirements at the exact versions of constraints.txt: offline when they
# are installed already; only a missing or different one is fetched.
if ! "$PY" -m pip install -q --no-index -r requirements-dev.txt -c constraints.txt >/dev/null 2>&1; then
    "$PY" -m pip install -q -r requirements-dev.txt -c constraints.txt
fi

# Stand-ins for foreign libraries that cannot be installed here, editable, so
# installed once from this tree.
installed_from() {
    "$PY" - "$1" <<'PYEOF' 2>/dev/null
import importlib.metadata, json, pathlib, sys
dist = importlib.metadata.distribution(pathlib.Path(sys.argv[1]).name)
url = json.loads(dist.read_text("direct_url.json") or "{}")
print(url.get("url", "") if url.get("dir_info", {}).get("editable") else "")
PYEOF
}
for standin in standins/*/; do
    standin=${standin%/}
    if [ -f "$standin/pyproject.toml" ]; then
        if [ "$(installed_from "$standin" || true)" != "file://$PWD/$standin" ]; then
            "$PY" -m pip install -q -e "./$standin"
        fi
    fi
done

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$PY" -m pip install -q --no-index --no-build-isolation -Cbuild-dir=build/wheel .
