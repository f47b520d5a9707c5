#!/usr/bin/env bash
# Sets everything up, then runs the example models.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/main.py "$@"
