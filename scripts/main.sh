#!/usr/bin/env bash
# Sets everything up (incrementally) and runs the main example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/main.py "$@"
